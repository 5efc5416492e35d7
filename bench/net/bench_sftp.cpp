// SFTP upload and download of one big file on loopback: SftpSendFile and
// SftpFetchFile against OpenSSH's sftp client, to the same sshd, alternating
// in one run. Also bare libcurl downloads with other receive buffer sizes,
// to see what the buffer buys.
//
// Usage: bench_sftp [MiB (default 1024)] [rounds (default 2)]
// Needs root (the server harness adds a test account). Progress lines and
// the library trace are sent to /dev/null while timing.
#include <curl/curl.h>
#include <fcntl.h>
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
using tolvane::test::SshServer;
using tolvane::test::TempDir;

namespace {

double Seconds(const std::function<bool()>& run, bool& ok) {
  auto start = std::chrono::steady_clock::now();
  ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

// A bare libcurl download with the given receive buffer.
bool CurlFetch(const SshServer& server, const std::string& remote, const std::string& local,
               long bufferSize) {
  CURL* h = curl_easy_init();
  std::FILE* file = std::fopen(local.c_str(), "wb");
  std::string url = "sftp://" + server.ServerText() + remote;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, server.user().c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, server.password().c_str());
  curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, server.knownHostsFile().c_str());
  curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ToFile);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, file);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, bufferSize);
  CURLcode result = curl_easy_perform(h);
  curl_easy_cleanup(h);
  std::fclose(file);
  return result == CURLE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uintmax_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const double bytes = static_cast<double>(mib) * 1024 * 1024;

  SshServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "bench_sftp: the SSH server did not start: %s\n", server.Error().c_str());
    return 1;
  }
  setenv("TOLVANE_KNOWN_HOSTS", server.knownHostsFile().c_str(), 1);
  fs::path remote = server.MakeHomeFolder("bench");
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
  // OpenSSH's sftp reads the password through an askpass program.
  fs::path askpass = local / "askpass.sh";
  std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' '" << server.password() << "'\n";
  fs::permissions(askpass, fs::perms::owner_all);
  setenv("SSH_ASKPASS", askpass.c_str(), 1);
  setenv("SSH_ASKPASS_REQUIRE", "force", 1);
  setenv("DISPLAY", ":0", 0);
  auto openssh = [&](const std::string& command) {
    fs::path batch = local / "batch";
    std::ofstream(batch) << command << "\n";
    std::string output;
    int status = RunProgram(
        {"/usr/bin/sftp", "-q", "-o", "BatchMode=no", "-o", "StrictHostKeyChecking=yes", "-o",
         "UserKnownHostsFile=" + server.knownHostsFile().string(), "-o",
         "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1", "-P",
         std::to_string(server.port()), "-b", batch.string(), server.user() + "@127.0.0.1"},
        &output);
    if (status != 0) std::fprintf(stderr, "sftp failed: %s\n", output.c_str());
    return status == 0;
  };

  std::map<std::string, std::vector<double>> times;
  bool allOk = true;
  const std::string localDir = local.str();
  const std::string remoteDir = remote.string();
  for (int round = 0; round < rounds; ++round) {
    bool ok = false;
    {
      Quiet quiet;
      times["upload tolvane"].push_back(Seconds(
          [&] {
            return tolvane::SftpSendFile(server.ServerText().c_str(), server.user().c_str(),
                                         server.password().c_str(), localDir.c_str(), "big.bin",
                                         remoteDir.c_str(), "t.bin") == 0;
          },
          ok));
    }
    allOk = allOk && ok;
    times["upload openssh"].push_back(Seconds(
        [&] { return openssh("put " + (local / "big.bin").string() + " " + remoteDir + "/o.bin"); },
        ok));
    allOk = allOk && ok;
    {
      Quiet quiet;
      times["download tolvane"].push_back(Seconds(
          [&] {
            return tolvane::SftpFetchFile(server.ServerText().c_str(), server.user().c_str(),
                                          server.password().c_str(), remoteDir.c_str(), "t.bin",
                                          localDir.c_str(), "t.back") == 0;
          },
          ok));
    }
    allOk = allOk && ok;
    times["download openssh"].push_back(Seconds(
        [&] { return openssh("get " + remoteDir + "/o.bin " + (local / "o.back").string()); }, ok));
    allOk = allOk && ok;
    for (long buffer : {512L * 1024, 2L * 1024 * 1024, 10L * 1024 * 1024}) {
      std::string name = "download curl buffer " + std::to_string(buffer / 1024) + " KiB";
      times[name].push_back(Seconds(
          [&] {
            return CurlFetch(server, remoteDir + "/t.bin", (local / "c.back").string(), buffer);
          },
          ok));
      allOk = allOk && ok;
    }
  }

  auto best = [&](const std::string& name) {
    double value = times[name].front();
    for (double t : times[name]) value = std::min(value, t);
    return value;
  };
  std::printf("SFTP on loopback, %ju MiB, %d rounds alternating, best time of each:\n", mib,
              rounds);
  for (const auto& [name, list] : times) {
    std::printf("  %-32s %7.2f s  %8.1f MB/s  (", name.c_str(), best(name),
                bytes / 1e6 / best(name));
    for (double t : list) std::printf(" %.2f", t);
    std::printf(" )\n");
  }
  std::printf(
      "time ratio tolvane/openssh: upload %.2f (goal <= 1.00), download %.2f (goal <= 1.25)\n",
      best("upload tolvane") / best("upload openssh"),
      best("download tolvane") / best("download openssh"));
  for (const auto& [name, list] : times)
    if (name.rfind("download curl", 0) == 0)
      std::printf("  %s / openssh: %.2f\n", name.c_str(), best(name) / best("download openssh"));
  if (!allOk) std::printf("SOME TRANSFERS FAILED\n");
  return allOk ? 0 : 1;
}
