// tolvane-setup: the station's control file utility. It encrypts a plain
// control file into the TolvaneControlFile.txt that Tolvane reads, checks a
// file with the very loader and reader Tolvane runs, and decrypts a file
// back into its plain form for the administrator to edit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/programidentity.h"
#include "control/controlfile_subs.h"
#include "control/controlfileread.h"
#include "control/controlfilewrite.h"
#include "net/email.h"
#include "platform/messagebox.h"

namespace tolvane {
namespace {

// Printed on standard output with status 0 when asked for, and on standard error with status 2
// after a wrong command line. It promises file mode, default name and exit statuses, so it has to
// change together with Encrypt, Check and Decrypt.
constexpr const char* kUsage =
    "Usage: tolvane-setup COMMAND ...\n"
    "\n"
    "  encrypt PLAIN [-o OUT]  write the control file Tolvane reads from a plain\n"
    "                          control file whose network lines stand in clear\n"
    "                          between a line \"Network\" and a line \"EndNetwork\";\n"
    "                          OUT defaults to TolvaneControlFile.txt, mode 0600\n"
    "  check FILE              read FILE as Tolvane does, print every problem as\n"
    "                          Tolvane would show it, then the message directory\n"
    "                          and the nodes (never a password); warn about a mail\n"
    "                          server that makes no usable URL; exit 0 when\n"
    "                          Tolvane would start with the file, 1 otherwise\n"
    "  decrypt FILE            print the plain form of FILE, passwords included\n"
    "  --help                  show this text\n"
    "  --version               show the version\n"
    "\n"
    "The key of the network section comes from the file's first comment line:\n"
    "it hides the passwords from a casual look, it does not protect them. Keep\n"
    "control files readable by their owner only.\n";

// Problems go to standard output as the operator would read them.
class PrintedBoxes final : public MessageBoxes {
 public:
  // A string_view need not end in a null byte, so each text is printed with its length, which
  // printf takes as an int.
  void Show(std::string_view text, MessageBoxIcon icon) override {
    std::string_view kind = MessageBoxIconName(icon);
    std::printf("Tolvane %.*s: %.*s\n\n", static_cast<int>(kind.size()), kind.data(),
                static_cast<int>(text.size()), text.data());
  }
};

// The plain form is read as the control file is: a regular file of at most
// ControlFileSizeLimit bytes, and nothing waits on a named pipe or a device.
bool ReadPlainFile(const std::string& path, std::string& content) {
  std::string cause;
  // Every result but Loaded is a failure here. content may already hold something by then, which
  // is why Encrypt wipes it on that path too.
  if (ReadControlFileContent(path, content, cause) != ControlLoadResult::Loaded) {
    std::fprintf(stderr, "tolvane-setup: cannot open %s: %s\n", path.c_str(), cause.c_str());
    return false;
  }
  return true;
}

// Writes beside the target and renames, so that a reader never sees half
// a file; the file is the owner's alone.
bool WriteOwnerOnly(const std::string& path, const std::string& text) {
  // The temporary lies in the target's folder because rename is atomic only within one file
  // system. mkstemp overwrites the six X in place, so out.txt may become out.txt.a1B2c3; hence the
  // writable data().
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    std::fprintf(stderr, "tolvane-setup: cannot write beside %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  // The mode is set before the first byte is written, so the text is never in a file with wider
  // rights. When this fails, the loop below writes nothing.
  bool ok = fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    // write may take less than it was offered. Of 1000 bytes with 600 taken, the next round offers
    // the 400 from offset 600. An interrupted call is repeated and does not count as a failure.
    ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(wrote);
  }
  // A failed fchmod or write has left its cause in errno, which is saved before the calls below
  // can overwrite it.
  int error = errno;
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  ok = ok && fsync(fd) == 0;
  // The descriptor is closed even after a failure. An error from close counts as well, since some
  // file systems report a failed write only there.
  if (::close(fd) != 0) ok = false;
  // Up to this call an existing target is untouched; the rename then replaces it in one step.
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  // On failure the temporary goes too, so no partial copy of the text is left beside the target.
  if (!ok) {
    unlink(temporary.c_str());
    std::fprintf(stderr, "tolvane-setup: cannot write %s: %s\n", path.c_str(),
                 std::strerror(error));
  }
  return ok;
}

// Returns 0 when the file is written, 1 when reading, encrypting or writing fails, and 2 for a
// wrong command line.
int Encrypt(const std::vector<std::string>& args) {
  std::string plainPath, outPath = ControlFileName;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The options may stand in either order: "a.txt -o b.txt" takes a.txt at index 0, and "-o" at
    // index 1 consumes index 2. A "-o" without a value fails both this test and the next and ends
    // in the usage, as does a second PLAIN. With several "-o" the last one counts.
    if (args[i] == "-o" && i + 1 < args.size()) {
      outPath = args[++i];
    } else if (plainPath.empty() && !args[i].starts_with("-")) {
      plainPath = args[i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (plainPath.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string plain;
  if (!ReadPlainFile(plainPath, plain)) {
    WipeControlString(plain);
    return 1;
  }
  std::string fileText, error;
  bool encrypted = EncryptControlPlainForm(plain, fileText, error);
  // The plain text holds the passwords, so it is wiped before the result is looked at, which
  // covers both ways out.
  WipeControlString(plain);
  if (!encrypted) {
    std::fprintf(stderr, "tolvane-setup: %s: %s\n", plainPath.c_str(), error.c_str());
    return 1;
  }
  if (!WriteOwnerOnly(outPath, fileText)) return 1;
  std::printf("Wrote %s\n", outPath.c_str());
  return 0;
}

int Check(const std::string& path) {
  PrintedBoxes boxes;
  ControlVariables variables;
  // The reader reports each problem through boxes, so the details are on standard output before
  // the closing message below.
  bool ok = ReadControlFile(path, variables, boxes);
  if (!ok) {
    boxes.Show("Unable to read, or errors in, control file " + path + "\nExiting",
               MessageBoxIcon::Error);
    return 1;
  }
  std::printf("MessageDirectory \"%s\"\n", variables.messageDirectory.c_str());
  const NetworkList& list = variables.network;
  std::printf("%d network node%s\n", list.count, list.count == 1 ? "" : "s");
  for (int i = 0; i < list.count; ++i) {
    const NetworkNode& node = list.nodes[static_cast<std::size_t>(i)];
    // The star marks the node whose thisMachine is set. Neither password field is printed, and a
    // field added here must keep to that.
    std::printf("%2d %c %s  %s  server \"%s\"  user \"%s\"  to \"%s\"  from \"%s\"\n", i,
                node.thisMachine ? '*' : ' ', node.name.c_str(), ProtocolName(node.protocol),
                node.serverName.c_str(), node.userName.c_str(), node.toAddrDefault.c_str(),
                node.fromAddrDefault.c_str());
  }
  // Tolvane takes a mail server text as it stands: one that cannot become a
  // URL fails every mail with 3, which nothing at start-up would show.
  for (int i = 0; i < list.count; ++i) {
    const NetworkNode& node = list.nodes[static_cast<std::size_t>(i)];
    std::string problem;
    // For a node that is not SMTP the test ends before any URL is built. A warning leaves the
    // status at 0, because Tolvane would still start with the file.
    if (node.protocol != ProtocolSmtp || MailUrlUsable(MailServerUrl(node), problem)) continue;
    std::fprintf(stderr,
                 "tolvane-setup: warning: the mail node \"%s\" has the URL \"%s\" (%s): every mail "
                 "would fail; write the server as smtp://HOST:PORT (STARTTLS) or "
                 "smtps://HOST:PORT (implicit TLS)\n",
                 node.name.c_str(), MailServerUrl(node).c_str(), problem.c_str());
  }
  // Nothing of the passwords stays behind in this process.
  for (NetworkNode& node : variables.network.nodes) {
    WipeControlString(node.passwordRemote);
    WipeControlString(node.passwordLocal);
  }
  return 0;
}

int Decrypt(const std::string& path) {
  ControlLines loaded = LoadControlPlainForm(path);
  // Each failure returns before anything is printed to standard output, so a redirected file stays
  // empty.
  switch (loaded.result) {
    case ControlLoadResult::Loaded:
      break;
    case ControlLoadResult::NotFound:
      std::fprintf(stderr, "tolvane-setup: %s was not found\n", path.c_str());
      return 1;
    case ControlLoadResult::OpenFailed:
      std::fprintf(stderr, "tolvane-setup: cannot open %s: %s\n", path.c_str(),
                   loaded.cause.c_str());
      return 1;
    case ControlLoadResult::FormatIncorrect:
      std::fprintf(stderr,
                   "tolvane-setup: %s is not a control file: its network section fails the "
                   "checksum or is missing\n",
                   path.c_str());
      return 1;
  }
  // The warning goes to standard error, so that "decrypt FILE > plain.txt" holds only the plain
  // form and can be given to encrypt again.
  std::fputs(
      "tolvane-setup: warning: the output holds the passwords in clear; keep it out of sight "
      "and delete it once the file is encrypted again\n",
      stderr);
  // The lines are written by length, so a percent sign or a null byte in them passes unchanged.
  for (const std::string& line : loaded.lines) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  // Output to a file is buffered, so a full disk may show only at this flush; the status then
  // tells that the plain form is incomplete.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The command is copied out before the erase, which moves the remaining arguments down to index
  // 0.
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    std::fputs(ToolVersionLine("tolvane-setup").c_str(), stdout);
    return 0;
  }
  if (command == "encrypt") return Encrypt(args);
  // check and decrypt with a wrong number of arguments fall through to the usage at the end;
  // encrypt judges its own arguments.
  if (command == "check" && args.size() == 1) return Check(args[0]);
  if (command == "decrypt" && args.size() == 1) return Decrypt(args[0]);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  return tolvane::Run(argc, argv);
}
