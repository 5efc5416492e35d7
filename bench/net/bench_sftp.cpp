// SFTP upload and download of one big file: SftpSendFile and SftpFetchFile
// against OpenSSH's sftp client, to the same sshd, alternating in one run,
// on both server profiles of the test harness (password login with
// OpenSSH's default algorithms; the hardened profile with key login). On
// the password server also bare libcurl (libssh2), the transport Tolvane
// had before, for comparison.
//
// Usage: bench_sftp [MiB (default 256)] [rounds (default 2)]
// Besides the wall time each run shows the processor time it took, with its
// SSH client's: on a busy machine the wall times scatter, that one less.
// Needs root (the server harness adds a test account). Progress lines and
// the trace are sent to /dev/null while timing. For a distant server, run
// it in a network namespace whose loopback has added latency (see
// docs/network.md).
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/sftp.h"
#include "testservers.h"

namespace fs = std::filesystem;
using tolvane::test::RunProgram;
using tolvane::test::SshProfile;
using tolvane::test::SshServer;
using tolvane::test::TempDir;

namespace {

// Processor time of this process and its finished children, in seconds.
double ProcessorSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// Wall time of a run; its processor time (with the SSH client's, which does
// the cryptography) is added to `processor`.
double Seconds(const std::function<bool()>& run, bool& ok, double& processor) {
  double cpu = ProcessorSeconds();
  auto start = std::chrono::steady_clock::now();
  ok = run();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  processor = ProcessorSeconds() - cpu;
  return wall;
}

// Sends standard output and error to /dev/null for the life of the object.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = dup(1);
    err_ = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }

 private:
  int out_;
  int err_;
};

std::size_t ToFile(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

std::size_t FromFile(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fread(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// A bare libcurl transfer with its largest buffers, as Tolvane ran it before.
bool CurlTransfer(const SshServer& server, const std::string& remote, const std::string& local,
                  bool upload) {
  CURL* h = curl_easy_init();
  std::FILE* file = std::fopen(local.c_str(), upload ? "rb" : "wb");
  std::string url = "sftp://" + server.ServerText() + remote;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, server.user().c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, server.password().c_str());
  curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, server.knownHostsFile().c_str());
  curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD));
  if (upload) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, FromFile);
    curl_easy_setopt(h, CURLOPT_READDATA, file);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ToFile);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_READ_SIZE));
  }
  CURLcode result = curl_easy_perform(h);
  curl_easy_cleanup(h);
  std::fclose(file);
  return result == CURLE_OK;
}

struct Figures {
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> processor;
  bool allOk = true;
  double Best(const std::string& name) {
    return *std::min_element(times[name].begin(), times[name].end());
  }
};

void RunProfile(SshProfile profile, std::uintmax_t mib, int rounds, const TempDir& local) {
  const bool hardened = profile == SshProfile::Hardened;
  const char* title = hardened ? "hardened server, key login" : "password server";
  SshServer server;
  if (!server.Start(profile)) {
    std::fprintf(stderr, "bench_sftp: the SSH server did not start: %s\n", server.Error().c_str());
    std::exit(1);
  }
  setenv("TOLVANE_KNOWN_HOSTS", server.knownHostsFile().c_str(), 1);
  if (hardened)
    setenv("TOLVANE_SSH_IDENTITY", server.ed25519KeyFile().c_str(), 1);
  else
    unsetenv("TOLVANE_SSH_IDENTITY");
  fs::path remote = server.MakeHomeFolder("bench");

  // OpenSSH's sftp: with the key, or reading the password through an
  // askpass script.
  fs::path askpass = local / "askpass.sh";
  std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' '" << server.password() << "'\n";
  fs::permissions(askpass, fs::perms::owner_all);
  auto openssh = [&](const std::string& command) {
    fs::path batch = local / "batch";
    std::ofstream(batch) << command << "\n";
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (!hardened)
      argv.insert(argv.end(), {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force"});
    argv.insert(argv.end(),
                {"/usr/bin/sftp", "-q", "-F", "/dev/null", "-o",
                 hardened ? "BatchMode=yes" : "BatchMode=no", "-o", "StrictHostKeyChecking=yes",
                 "-o", "UserKnownHostsFile=" + server.knownHostsFile().string(), "-o",
                 hardened ? "PreferredAuthentications=publickey"
                          : "PreferredAuthentications=password",
                 "-o", "NumberOfPasswordPrompts=1"});
    if (hardened) argv.insert(argv.end(), {"-i", server.ed25519KeyFile().string()});
    argv.insert(argv.end(), {"-P", std::to_string(server.port()), "-b", batch.string(),
                             server.user() + "@127.0.0.1"});
    std::string output;
    int status = RunProgram(argv, &output);
    if (status != 0) std::fprintf(stderr, "sftp failed: %s\n", output.c_str());
    return status == 0;
  };

  Figures f;
  const std::string localDir = local.str();
  const std::string remoteDir = remote.string();
  auto note = [&](const std::string& name, const std::function<bool()>& run, bool quiet) {
    bool ok = false;
    double cpu = 0;
    if (quiet) {
      Quiet silence;
      f.times[name].push_back(Seconds(run, ok, cpu));
    } else {
      f.times[name].push_back(Seconds(run, ok, cpu));
    }
    f.processor[name].push_back(cpu);
    if (!ok) std::fprintf(stderr, "bench_sftp: %s failed\n", name.c_str());
    f.allOk = f.allOk && ok;
  };
  for (int round = 0; round < rounds; ++round) {
    note("upload tolvane", [&] {
      return tolvane::SftpSendFile(server.ServerText().c_str(), server.user().c_str(),
                                   server.password().c_str(), localDir.c_str(), "big.bin",
                                   remoteDir.c_str(), "t.bin") == 0;
    }, true);
    note("upload openssh", [&] {
      return openssh("put " + (local / "big.bin").string() + " " + remoteDir + "/o.bin");
    }, false);
    note("download tolvane", [&] {
      return tolvane::SftpFetchFile(server.ServerText().c_str(), server.user().c_str(),
                                    server.password().c_str(), remoteDir.c_str(), "t.bin",
                                    localDir.c_str(), "t.back") == 0;
    }, true);
    note("download openssh", [&] {
      return openssh("get " + remoteDir + "/o.bin " + (local / "o.back").string());
    }, false);
    if (!hardened) {
      note("upload libcurl (before)", [&] {
        return CurlTransfer(server, remoteDir + "/c.bin", (local / "big.bin").string(), true);
      }, true);
      note("download libcurl (before)", [&] {
        return CurlTransfer(server, remoteDir + "/t.bin", (local / "c.back").string(), false);
      }, true);
    }
  }

  const double bytes = static_cast<double>(mib) * 1024 * 1024;
  std::printf("SFTP, %s, %ju MiB, %d rounds alternating, best time of each:\n", title, mib,
              rounds);
  for (auto& [name, list] : f.times) {
    std::printf("  %-28s %7.2f s  %8.1f MB/s  (", name.c_str(), f.Best(name),
                bytes / 1e6 / f.Best(name));
    for (double t : list) std::printf(" %.2f", t);
    std::printf(" )  processor");
    for (double t : f.processor[name]) std::printf(" %.2f", t);
    std::printf(" s\n");
  }
  std::printf("  time ratio tolvane/openssh: upload %.2f, download %.2f (goal <= 1.00)\n",
              f.Best("upload tolvane") / f.Best("upload openssh"),
              f.Best("download tolvane") / f.Best("download openssh"));
  if (!f.allOk) {
    std::printf("SOME TRANSFERS FAILED\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uintmax_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  TempDir local;
  {
    std::ofstream out(local / "big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::uintmax_t i = 0; i < mib; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  RunProfile(SshProfile::PasswordLogin, mib, rounds, local);
  RunProfile(SshProfile::Hardened, mib, rounds, local);
  return 0;
}
