#include "station.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "control/controlfile_subs.h"

namespace tolvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string NetworkLine(const std::string& name, const std::string& server,
                        const std::string& user, const std::string& password,
                        const std::string& to, const std::string& from, bool thisMachine) {
  return std::string("NetworkEntry ") + (thisMachine ? "* " : "") + "\"" + name + "\" \"" +
         server + "\" \"" + user + "\" \"" + password + "\" \"local\" \"" + to + "\" \"" + from +
         "\" 1 1";
}

// Pads the network lines, encrypts them under a key derived from the comment line, and writes them
// as hex between a plain header and a checksum. The comment has to stand in the file exactly as it
// was given to DeriveControlKey, or the key could not be derived from the file again.
void WriteControlFile(const fs::path& file, const std::string& messageDirectory,
                      const std::vector<std::string>& networkLines) {
  const std::string comment = "// Tolvane control file written by the tests";
  std::string plain;
  for (const std::string& line : networkLines) plain += line + "\n";
  // Rounds up to whole blocks and fills with NULs: were the block 8 bytes, 13 characters would
  // grow to 16, while 16 would stay 16. With no network lines the size stays 0 and no hex is
  // written.
  plain.resize((plain.size() + ControlBlockSize - 1) / ControlBlockSize * ControlBlockSize, '\0');
  std::vector<std::uint8_t> plainBytes(plain.begin(), plain.end());
  std::vector<std::uint8_t> cipher(plainBytes.size());
  ControlKey key = DeriveControlKey(comment);
  if (!EncryptControlBlocks(key, plainBytes, cipher)) throw std::runtime_error("encrypt failed");

  std::ostringstream out;
  out << comment << "\n"
      << "Version 1\n"
      << "MessageDirectory \"" << messageDirectory << "\"\n"
      << "Network\n";
  static const char* hex = "0123456789ABCDEF";
  for (std::size_t i = 0; i < cipher.size(); ++i) {
    out << hex[cipher[i] >> 4] << hex[cipher[i] & 15];
    // Breaks after every 32 bytes, which is 64 digits, and after the last byte, so 40 bytes give
    // one line of 64 digits and one of 16.
    if (i % 32 == 31 || i + 1 == cipher.size()) out << "\n";
  }
  char checksum[32];
  // The sum is taken over the encrypted bytes, padding included, not over the plain text.
  std::snprintf(checksum, sizeof checksum, "Checksum %X\n", ControlChecksum(cipher));
  out << checksum;
  WriteWholeFile(file, out.str());
}

// The strings "a" and "bc" give five bytes: a, NUL, b, c, NUL. An empty string still adds its NUL,
// so it keeps its place among the arguments.
std::string ArgumentText(const std::vector<std::string>& strings) {
  std::string text;
  for (const std::string& s : strings) {
    text += s;
    text += '\0';
  }
  return text;
}

// Failure to create or bind the socket does not throw; it leaves bound false, so a test should
// check Bound() before relying on the socket.
NotifySocket::NotifySocket(const fs::path& path) : path(path) {
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd >= 0) close(fd);
}

// A time-out and a failed poll or recv both come back as nothing, whereas an empty datagram comes
// back as an empty string. Datagrams taken by calling this directly are not added to lines; only
// WaitFor does that.
std::optional<std::string> NotifySocket::Receive(int timeLimitMs) {
  pollfd waiting{fd, POLLIN, 0};
  if (poll(&waiting, 1, timeLimitMs) <= 0) return std::nullopt;
  char buffer[4096];
  ssize_t got = recv(fd, buffer, sizeof buffer, 0);
  if (got < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(got));
}

// Searches the lines kept from earlier calls first, so a line that has already arrived is found at
// once. After that each datagram is split into lines, which are stored and searched in turn; seen
// keeps a line from being compared twice within one call.
bool NotifySocket::WaitFor(const std::string& line, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (std::size_t seen = 0;;) {
    for (; seen < lines.size(); ++seen)
      if (lines[seen] == line) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Only the time left is passed on, so a stream of other notifications cannot stretch the wait
    // past the limit.
    std::optional<std::string> datagram = Receive(static_cast<int>(left.count()));
    if (!datagram) return false;
    std::istringstream in(*datagram);
    for (std::string received; std::getline(in, received);) lines.push_back(received);
  }
}

Station::Station() {
  fs::copy_file(TOLVANE_EXECUTABLE, folder / "tolvane");
  fs::permissions(folder / "tolvane", fs::perms::owner_all);
#ifdef TOLVANE_WINDOW_EXECUTABLE
  fs::copy_file(TOLVANE_WINDOW_EXECUTABLE, folder / "tolvane-window");
  fs::permissions(folder / "tolvane-window", fs::perms::owner_all);
#endif
}

// This body runs before the members are destroyed, so the child is dead and reaped before its
// folders, the message area and the namespace go away. The test on pid matters because kill with
// -1 would signal every process the caller may signal.
Station::~Station() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

void Station::WriteControl(const std::vector<std::string>& networkLines,
                           const std::string& messageDirectory) {
  WriteControlFile(ControlFile(), messageDirectory, networkLines);
}

void Station::CreateArea(std::size_t size) {
  coordinator = std::make_unique<CMessageArea>("Drovan");
  // A failed ASSERT returns from this function only, leaving the header uninitialized while the
  // calling test runs on.
  ASSERT_EQ(coordinator->Create(size, MessageAreaName), 0);
  coordinator->InitializeHeader();
}

// The child inherits the test's environment at the fork, so variables meant for it must be set
// before this call. An earlier child should have been reaped by WaitExit or Kill first, because
// pid holds just one process.
void Station::Start(const std::vector<std::string>& arguments,
                    std::optional<fs::path> workingDirectory) {
  fs::path program = folder / "tolvane";
  fs::path cwd = workingDirectory.value_or(scratch.path());
  std::string out = (folder / "stdout.txt").string();
  std::string err = (folder / "stderr_output.txt").string();
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Append mode keeps what an earlier run of the same station wrote, so after a restart the line
    // indexes go on counting from the old output.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The child leaves through _exit so that it runs none of the test process's exit handlers or
    // destructors. Status 126 means its set-up failed and 127, below, that execv returned, which
    // it does only on failure.
    if (o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Without these two the child cannot reach the display of whoever runs the tests.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execv(args[0], args.data());
    _exit(127);
  }
}

void Station::StartAndWaitReady(const std::vector<std::string>& arguments) {
  Start(arguments);
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // The SMTP line, in either of its two forms, is taken as the end of the start-up listing.
    for (const std::string& line : LogLines())
      if (line.rfind("SMTP server is \"", 0) == 0 ||
          line == "No SMTP server; email will not be functional")
        return;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no listing\n" << Output() << Errors();
    std::this_thread::sleep_for(20ms);
  }
}

// Polls with WNOHANG, because a blocking waitpid could not keep to the limit. A child ended by
// SIGKILL gives 128 + 9 = 137. The result is also -1 when no child is running.
int Station::WaitExit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (pid > 0) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // Once reaped, the number may be given to another process, so it is forgotten here before
      // Signal or the destructor could use it.
      pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

void Station::Signal(int number) {
  if (pid > 0) kill(pid, number);
}

Station::Ended Station::StopWithSigterm(std::chrono::milliseconds limit) {
  const auto stopped = std::chrono::steady_clock::now();
  Signal(SIGTERM);
  const int status = WaitExit(limit);
  return {status,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count()};
}

void Station::Kill() {
  Signal(SIGKILL);
  WaitExit();
}

std::string Station::Output() const { return ReadWholeFile(folder / "stdout.txt"); }
std::string Station::Errors() const { return ReadWholeFile(folder / "stderr_output.txt"); }

// Turns "12:34:56 Ready" into "Ready". Indexes into the result count the lines kept, not the lines
// of the file. A last line that is still being written comes back cut short, and the waiting
// methods get the whole of it on a later reading.
std::vector<std::string> Station::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Output());
  std::string line;
  while (std::getline(in, line)) {
    // "hh:mm:ss text"; a batch marker line "[UTC ...]" is kept whole. Other
    // lines on standard output (the upload's progress) are not the log's.
    auto digits = [&](std::size_t at) {
      return std::isdigit(static_cast<unsigned char>(line[at])) &&
             std::isdigit(static_cast<unsigned char>(line[at + 1]));
    };
    // The length is tested first because the checks after it read up to index 8.
    if (line.size() >= 9 && digits(0) && line[2] == ':' && digits(3) && line[5] == ':' &&
        digits(6) && line[8] == ' ')
      lines.push_back(line.substr(9));
    else if (line.rfind("[UTC ", 0) == 0)
      lines.push_back(line);
  }
  return lines;
}

// Passing the returned index plus one as from finds the next occurrence. The log is read at least
// once, even with a limit of zero.
int Station::WaitForLine(const std::string& line, std::size_t from,
                         std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> lines = LogLines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i] == line) return static_cast<int>(i);
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

int Station::WaitForLineStart(const std::string& prefix, std::size_t from,
                              std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> lines = LogLines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// Searches the whole text, so the wanted text may span several lines, and there is no starting
// point to skip older output.
bool Station::WaitForError(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Errors().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<fs::path> Station::LogFiles() const {
  return LogFilesIn(folder.path());
}

bool Station::LoggedInterruptedAndClosed(const std::string& opName, std::int32_t serial) const {
  const std::string interrupted =
      " Request " + opName + " interrupted: Tolvane is stopping  Serial=" + std::to_string(serial) +
      "\n";
  for (const fs::path& file : LogFiles()) {
    const std::string log = ReadWholeFile(file);
    const std::size_t at = log.find(interrupted);
    if (at != std::string::npos) return log.find(" * END OF LOG *\n", at) != std::string::npos;
  }
  return false;
}

std::vector<fs::path> LogFilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // The control file has the same prefix and extension as the logs, so it is excluded by name.
    // Sorting follows because directory_iterator gives no fixed order.
    if (name.rfind("Tolvane", 0) == 0 && entry.path().extension() == ".txt" &&
        name != "TolvaneControlFile.txt")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Without text one message is queued. With text each piece is a copy of that message carrying a
// slice: 10 bytes at a pieceSize of 4 travel as 4, 4 and 2. For non-empty text pieceSize must be
// at least 1, or offset never advances, and it must not exceed what PieceData can hold.
std::int32_t Station::Send(const Request& request) {
  CMessage message;
  message.to = Tolvane;
  message.from = request.from;
  message.op = request.op;
  message.wantsAck = request.ack ? 1 : 0;
  message.wantsReply = request.reply ? 1 : 0;
  message.argCount = request.argCount;
  if (!request.text) {
    EXPECT_EQ(coordinator->Enqueue(message, true), 0);
    return message.serial;
  }
  const std::string& text = *request.text;
  std::size_t offset = 0;
  std::uint8_t number = 0;
  std::int32_t serial = 0;
  do {
    std::size_t length = std::min(request.pieceSize, text.size() - offset);
    bool last = offset + length >= text.size();
    // If the text fits in one piece, that piece is the last, so nothing is queued and 0 is
    // returned.
    if (last && !request.withLastPiece) break;
    CMessage piece = message;
    std::memset(piece.args, 0, sizeof piece.args);
    piece.SetPieceHeader(number++, last, request.pieceCode, static_cast<std::uint16_t>(length));
    std::memcpy(piece.PieceData(), text.data() + offset, length);
    // Zero marks that no piece has been queued yet. The first Enqueue supplies the serial, and the
    // later pieces carry the same one so that they belong to one request.
    if (serial == 0) {
      EXPECT_EQ(coordinator->Enqueue(piece, true), 0);
      serial = piece.serial;
    } else {
      piece.serial = serial;
      EXPECT_EQ(coordinator->Enqueue(piece, false), 0);
    }
    offset += length;
  } while (offset < text.size());
  return serial;
}

std::int32_t Station::Send(std::int32_t op, const std::vector<std::string>& strings,
                           std::int32_t argCount) {
  Request request;
  request.op = op;
  request.argCount = argCount;
  // No strings means a message without pieces, whereas a single empty string sends one piece
  // holding a NUL. argCount is passed on as given and not counted from the strings.
  if (!strings.empty()) request.text = ArgumentText(strings);
  return Send(request);
}

std::optional<CMessage> Station::TakeReply(std::int32_t serial, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  CMessage message;
  for (;;) {
    // Dequeue is tried before the clock is read, so a limit of zero still takes a message that is
    // already waiting.
    if (coordinator->Dequeue(Drovan, AnySender, serial, message)) return message;
    auto now = std::chrono::steady_clock::now();
    if (now > end) return std::nullopt;
    coordinator->WaitForMessage(50);
  }
}

// Both answers carry the request's serial and are told apart by order alone, acknowledgement
// first. Each has its own limit, so a call may take up to twice that time. If no reply comes, the
// test is marked failed and a default CMessage is returned.
CMessage Station::Call(std::int32_t op, const std::vector<std::string>& strings,
                       std::int32_t argCount, std::chrono::milliseconds limit) {
  std::int32_t serial = Send(op, strings, argCount);
  std::optional<CMessage> ack = TakeReply(serial, limit);
  EXPECT_TRUE(ack.has_value()) << "no acknowledgement for serial " << serial;
  if (ack) {
    EXPECT_EQ(ack->result, 0);
    EXPECT_EQ(ack->wantsReply, 1);  // the acknowledgement is a copy of the request
  }
  std::optional<CMessage> reply = TakeReply(serial, limit);
  EXPECT_TRUE(reply.has_value()) << "no reply for serial " << serial;
  return reply.value_or(CMessage());
}

}  // namespace tolvane::test
