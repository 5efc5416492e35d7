// SFTP upload and download of one big file: SftpSendFile and SftpFetchFile
// against OpenSSH's sftp client, to the same sshd, alternating in one run,
// on both server profiles of the test harness (password login with
// OpenSSH's default algorithms; the hardened profile with key login). On
// the password server also bare libcurl (libssh2), the transport Tolvane
// had before, and on the hardened one libssh's SFTP client where libssh is
// installed (the road not taken: its writes wait for each reply; only for
// files up to 64 MiB).
//
// Usage: bench_sftp [MiB (default 256)] [rounds (default 2)] [delay ms (default 0)]
// With a delay every transfer goes through a relay on 127.0.0.1 that holds
// each direction's bytes back that long (a round trip of twice the delay),
// as a distant server would; there a transport that waits for each reply
// shows itself.
// Besides the wall time each run shows the processor time it took, with its
// SSH client's: on a busy machine the wall times scatter, that one less.
// Needs root (the server harness adds a test account). Progress lines and
// the trace are sent to /dev/null while timing. With a delay the processor
// times include the relay's, which runs in this process.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/sftp.h"
#include "testservers.h"

#ifdef TOLVANE_BENCH_LIBSSH
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#endif

namespace fs = std::filesystem;
using tolvane::test::RunProgram;
using tolvane::test::SshProfile;
using tolvane::test::SshServer;
using tolvane::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// A TCP relay on 127.0.0.1 that hands each direction's bytes on `delay`
// after they arrived, one connection after the other.
class DelayRelay {
 public:
  DelayRelay(int serverPort, std::chrono::milliseconds delay) : delay_(delay) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this, serverPort] { Serve(serverPort); });
  }
  ~DelayRelay() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the end
  };
  struct Pipe {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> chunks;
  };
  void Forward(int from, int to) {
    Pipe pipe;
    std::thread writer([&] {
      for (;;) {
        std::unique_lock lock(pipe.mutex);
        pipe.changed.wait(lock, [&] { return !pipe.chunks.empty(); });
        Chunk chunk = std::move(pipe.chunks.front());
        pipe.chunks.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(chunk.due);
        if (chunk.bytes.empty()) break;
        std::size_t done = 0;
        while (done < chunk.bytes.size()) {
          ssize_t sent =
              send(to, chunk.bytes.data() + done, chunk.bytes.size() - done, MSG_NOSIGNAL);
          if (sent <= 0) break;
          done += static_cast<std::size_t>(sent);
        }
      }
      shutdown(to, SHUT_WR);
    });
    std::string buffer(256 * 1024, '\0');
    for (;;) {
      ssize_t got = recv(from, buffer.data(), buffer.size(), 0);
      std::lock_guard lock(pipe.mutex);
      pipe.chunks.push_back(
          {Clock::now() + delay_,
           got > 0 ? buffer.substr(0, static_cast<std::size_t>(got)) : std::string()});
      pipe.changed.notify_one();
      if (got <= 0) break;
    }
    writer.join();
  }
  void Serve(int serverPort) {
    while (!stop_) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = Loopback(serverPort);
      if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::thread up([&] { Forward(client, server); });
        Forward(server, client);
        up.join();
      }
      close(server);
      close(client);
    }
  }

  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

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
bool CurlTransfer(const SshServer& server, const std::string& serverText,
                  const fs::path& knownHosts, const std::string& remote, const std::string& local,
                  bool upload) {
  CURL* h = curl_easy_init();
  std::FILE* file = std::fopen(local.c_str(), upload ? "rb" : "wb");
  std::string url = "sftp://" + serverText + remote;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, server.user().c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, server.password().c_str());
  curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, knownHosts.c_str());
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

#ifdef TOLVANE_BENCH_LIBSSH
// libssh's SFTP client with the account's key, blocks of 32 KiB, one
// sftp_write or sftp_read call after the other, as its interface is used.
bool LibsshTransfer(int port, const SshServer& server, const fs::path& knownHosts,
                    const std::string& remote, const std::string& local, bool upload) {
  ssh_session session = ssh_new();
  ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_USER, server.user().c_str());
  ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
  bool ok = false;
  ssh_key key = nullptr;
  if (ssh_connect(session) == SSH_OK &&
      ssh_session_is_known_server(session) == SSH_KNOWN_HOSTS_OK &&
      ssh_pki_import_privkey_file(server.ed25519KeyFile().c_str(), nullptr, nullptr, nullptr,
                                  &key) == SSH_OK &&
      ssh_userauth_publickey(session, nullptr, key) == SSH_AUTH_SUCCESS) {
    sftp_session sftp = sftp_new(session);
    if (sftp != nullptr && sftp_init(sftp) == SSH_OK) {
      sftp_file file =
          sftp_open(sftp, remote.c_str(), upload ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0644);
      std::FILE* localFile = std::fopen(local.c_str(), upload ? "rb" : "wb");
      if (file != nullptr && localFile != nullptr) {
        std::vector<char> block(32 * 1024);
        ok = true;
        for (;;) {
          if (upload) {
            std::size_t got = std::fread(block.data(), 1, block.size(), localFile);
            if (got == 0) break;
            if (sftp_write(file, block.data(), got) != static_cast<ssize_t>(got)) ok = false;
          } else {
            ssize_t got = sftp_read(file, block.data(), block.size());
            if (got <= 0) {
              ok = got == 0;
              break;
            }
            std::fwrite(block.data(), 1, static_cast<std::size_t>(got), localFile);
          }
          if (!ok) break;
        }
      }
      if (localFile != nullptr) std::fclose(localFile);
      if (file != nullptr) sftp_close(file);
    }
    if (sftp != nullptr) sftp_free(sftp);
  }
  if (key != nullptr) ssh_key_free(key);
  ssh_disconnect(session);
  ssh_free(session);
  return ok;
}
#endif

struct Figures {
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> processor;
  bool allOk = true;
  double Best(const std::string& name) {
    return *std::min_element(times[name].begin(), times[name].end());
  }
};

void RunProfile(SshProfile profile, std::uintmax_t mib, int rounds, int delayMs,
                const TempDir& local) {
  const bool hardened = profile == SshProfile::Hardened;
  const char* title = hardened ? "hardened server, key login" : "password server";
  SshServer server;
  if (!server.Start(profile)) {
    std::fprintf(stderr, "bench_sftp: the SSH server did not start: %s\n", server.Error().c_str());
    std::exit(1);
  }
  // Through the relay the server has another port, which its known-hosts
  // line must name.
  std::unique_ptr<DelayRelay> relay;
  int port = server.port();
  fs::path knownHosts = server.knownHostsFile();
  if (delayMs > 0) {
    relay = std::make_unique<DelayRelay>(server.port(), std::chrono::milliseconds(delayMs));
    port = relay->port();
    std::string line = tolvane::test::ReadWholeFile(server.knownHostsFile());
    line.replace(0, line.find(' '), "[127.0.0.1]:" + std::to_string(port));
    knownHosts = local / "known_hosts_relay";
    std::ofstream(knownHosts) << line;
  }
  const std::string serverText = "127.0.0.1:" + std::to_string(port);
  setenv("TOLVANE_KNOWN_HOSTS", knownHosts.c_str(), 1);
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
    argv.insert(
        argv.end(),
        {"/usr/bin/sftp", "-q", "-F", "/dev/null", "-o",
         hardened ? "BatchMode=yes" : "BatchMode=no", "-o", "StrictHostKeyChecking=yes", "-o",
         "UserKnownHostsFile=" + knownHosts.string(), "-o",
         hardened ? "PreferredAuthentications=publickey" : "PreferredAuthentications=password",
         "-o", "NumberOfPasswordPrompts=1"});
    if (hardened) argv.insert(argv.end(), {"-i", server.ed25519KeyFile().string()});
    argv.insert(argv.end(),
                {"-P", std::to_string(port), "-b", batch.string(), server.user() + "@127.0.0.1"});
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
    note(
        "upload tolvane",
        [&] {
          return tolvane::SftpSendFile(serverText.c_str(), server.user().c_str(),
                                       server.password().c_str(), localDir.c_str(), "big.bin",
                                       remoteDir.c_str(), "t.bin") == 0;
        },
        true);
    note(
        "upload openssh",
        [&] { return openssh("put " + (local / "big.bin").string() + " " + remoteDir + "/o.bin"); },
        false);
    note(
        "download tolvane",
        [&] {
          return tolvane::SftpFetchFile(serverText.c_str(), server.user().c_str(),
                                        server.password().c_str(), remoteDir.c_str(), "t.bin",
                                        localDir.c_str(), "t.back") == 0;
        },
        true);
    note(
        "download openssh",
        [&] { return openssh("get " + remoteDir + "/o.bin " + (local / "o.back").string()); },
        false);
#ifdef TOLVANE_BENCH_LIBSSH
    // libssh takes minutes for what the others do in seconds: only small files.
    if (hardened && mib <= 64) {
      note(
          "upload libssh 0.10",
          [&] {
            return LibsshTransfer(port, server, knownHosts, remoteDir + "/s.bin",
                                  (local / "big.bin").string(), true);
          },
          true);
      note(
          "download libssh 0.10",
          [&] {
            return LibsshTransfer(port, server, knownHosts, remoteDir + "/s.bin",
                                  (local / "s.back").string(), false);
          },
          true);
    }
#endif
    if (!hardened) {
      note(
          "upload libcurl (before)",
          [&] {
            return CurlTransfer(server, serverText, knownHosts, remoteDir + "/c.bin",
                                (local / "big.bin").string(), true);
          },
          true);
      note(
          "download libcurl (before)",
          [&] {
            return CurlTransfer(server, serverText, knownHosts, remoteDir + "/t.bin",
                                (local / "c.back").string(), false);
          },
          true);
    }
  }

  const double bytes = static_cast<double>(mib) * 1024 * 1024;
  std::printf(
      "SFTP, %s, %ju MiB, %d rounds alternating, %d ms added round trip, best time of "
      "each:\n",
      title, mib, rounds, 2 * delayMs);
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
  const int delayMs = argc > 3 ? std::atoi(argv[3]) : 0;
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
  RunProfile(SshProfile::PasswordLogin, mib, rounds, delayMs, local);
  RunProfile(SshProfile::Hardened, mib, rounds, delayMs, local);
  return 0;
}
