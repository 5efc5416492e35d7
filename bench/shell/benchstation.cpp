/*
 * Sets up a station folder that a headless child can run from, and reads memory figures of a
 * running process from /proc. The control file is written before the fork, so the child finds it
 * complete, and the caller must stop and reap the returned process.
 */
#include "benchstation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "control/controlfile_subs.h"

namespace fs = std::filesystem;

namespace tolvane::bench {

namespace {

bool WriteControlFile(const fs::path& file) {
  const std::string comment = "// Tolvane control file for the benchmark";
  std::string plain =
      "NetworkEntry \"mail\" \"smtp://127.0.0.1:1\" \"u\" \"p\" \"l\" \"to@x\" \"from@x\" 1 1\n";
  // Pads with NULs to whole 16-byte blocks: the 73-byte line becomes 80.
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  std::vector<std::uint8_t> in(plain.begin(), plain.end()), out(in.size());
  if (!EncryptControlBlocks(DeriveControlKey(comment), in, out)) return false;
  std::ofstream f(file);
  f << comment << "\nMessageDirectory \"/tmp\"\nNetwork\n";
  for (std::size_t i = 0; i < out.size(); ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", out[i]);
    // Breaks after 32 bytes and after the last, so 80 bytes give lines of 32, 32 and 16.
    f << hex << ((i % 32 == 31 || i + 1 == out.size()) ? "\n" : "");
  }
  char line[32];
  // Taken over the encrypted bytes, not their hex text.
  std::snprintf(line, sizeof line, "Checksum %X\n", ControlChecksum(out));
  f << line;
  return static_cast<bool>(f);
}

}  // namespace

// Needs an absolute folder, since the child uses the program path after chdir.
pid_t StartHeadlessTolvane(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  fs::copy_file(TOLVANE_EXECUTABLE, folder / "tolvane", fs::copy_options::overwrite_existing,
                error);
  if (error || !WriteControlFile(folder / "TolvaneControlFile.txt")) return -1;
  // Built before the fork, so the child allocates nothing before exec.
  const std::string program = (folder / "tolvane").string();
  const std::string station = folder.string();
  const std::string out = (folder / "stdout.txt").string();
  const std::string err = (folder / "stderr_output.txt").string();
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Failures from here on reach the caller only as exit status 126 or 127 through waitpid.
    if (o < 0 || e < 0 || chdir(station.c_str()) != 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    execl(program.c_str(), program.c_str(), "--headless", "--station", station.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

long ProcessStatusKb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  // The status file's labels end in a colon.
  const std::string wanted = std::string(key) + ":";
  while (in >> name) {
    if (name == wanted) {
      long kb = -1;
      in >> kb;
      return kb;
    }
  }
  return -1;
}

}  // namespace tolvane::bench
