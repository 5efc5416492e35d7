// Start-up cost of the control file: a file of 64 network entries, written
// by the setup utility's writer, loaded, checked, decrypted and read by
// ReadControlFile many times; against the same network section decrypted by
// the openssl command line (`openssl enc -d -aes-256-ecb -nopad`), the tool
// an administrator would reach for. Prints the time of one read of each.
//
//   bench_controlfile [reads]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/controlfileread.h"
#include "control/controlfilewrite.h"

namespace {

using Clock = std::chrono::steady_clock;

class QuietBoxes final : public tolvane::MessageBoxes {
 public:
  void Show(std::string_view, tolvane::MessageBoxIcon) override { ++shown; }
  int shown = 0;
};

}  // namespace

int main(int argc, char** argv) {
  long reads = argc > 1 ? std::atol(argv[1]) : 2000;
  namespace fs = std::filesystem;
  fs::path folder = fs::temp_directory_path() / ("bench_controlfile_" + std::to_string(getpid()));
  fs::create_directories(folder);

  std::string plain =
      "// Control file of the benchmark station\nMessageDirectory \"/srv/messages\"\nNetwork\n";
  for (int i = 0; i < tolvane::MaxNetworkNodes; ++i) {
    plain += "NetworkEntry " + std::string(i == 0 ? "* " : "") + "\"node" + std::to_string(i) +
             "\" \"sftp : host" + std::to_string(i) +
             ".example.org\" \"operator\" \"remote-password\" \"local-password\" "
             "\"ops@example.org\" \"station@example.org\" 1 2 // entry\n";
  }
  plain += "EndNetwork\n";
  std::string fileText, error;
  if (!tolvane::EncryptControlPlainForm(plain, fileText, error)) {
    std::fprintf(stderr, "bench_controlfile: %s\n", error.c_str());
    return 1;
  }
  fs::path file = folder / "TolvaneControlFile.txt";
  std::ofstream(file, std::ios::binary) << fileText;

  QuietBoxes boxes;
  auto start = Clock::now();
  for (long i = 0; i < reads; ++i) {
    tolvane::ControlVariables variables;
    if (!tolvane::ReadControlFile(file.string(), variables, boxes) ||
        variables.network.count != tolvane::MaxNetworkNodes) {
      std::fprintf(stderr, "bench_controlfile: the file did not read\n");
      return 1;
    }
  }
  double ours =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(reads);

  // The same ciphertext through the openssl command line (key given as
  // the loader derives it), a few times.
  std::size_t at = fileText.find("Network\n") + 8, end = fileText.find("Checksum");
  std::string cipher;
  std::string hex;
  for (char c : fileText.substr(at, end - at))
    if (c != '\n') hex += c;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    cipher += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::ofstream(folder / "cipher.bin", std::ios::binary) << cipher;
  tolvane::ControlKey key = tolvane::DeriveControlKey("// Control file of the benchmark station");
  std::string keyHex;
  for (std::uint8_t byte : key) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    keyHex += two;
  }
  std::string command = "openssl enc -d -aes-256-ecb -nopad -K " + keyHex + " -in " +
                        (folder / "cipher.bin").string() + " -out /dev/null";
  const int runs = 20;
  start = Clock::now();
  for (int i = 0; i < runs; ++i)
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "bench_controlfile: openssl command failed\n");
      break;
    }
  double theirs = std::chrono::duration<double>(Clock::now() - start).count() / runs;

  std::printf("control file of %d nodes, %zu bytes\n", tolvane::MaxNetworkNodes, fileText.size());
  std::printf("ReadControlFile (load, check, decrypt, read): %10.1f us per read (%ld reads)\n",
              ours * 1e6, reads);
  std::printf("openssl enc -d command line (decrypt only):   %10.1f us per run (%d runs)\n",
              theirs * 1e6, runs);
  std::printf("ratio: %.1fx\n", theirs / ours);
  fs::remove_all(folder);
  return 0;
}
