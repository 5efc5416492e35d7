// SFTP upload and download of one big file: SftpSendFile and SftpFetchFile
// against OpenSSH's sftp client, to the same sshd, alternating in one run,
// on both server profiles of the test harness (password login with
// OpenSSH's default algorithms; the hardened profile with key login). On
// the password server also bare libcurl (libssh2), the transport Tolvane
// had before, and on the hardened one libssh's SFTP client where libssh is
// installed (the road not taken: its writes wait for each reply; only for
// files up to 64 MiB). Then a poor link: the test relay (tests/servers)
// adds a delay and cuts the connection every so many MiB, and Tolvane's
// transfers, which continue where the data stopped, run beside OpenSSH's
// sftp started again after each cut (put/get from 0) and its reput/reget.
//
// Usage: bench_sftp [MiB (default 256)] [rounds (default 2)] [delay ms (default 0)]
//        bench_sftp --poor-link [MiB (default 64)] [delay ms (default 10)] [cut every MiB (default
//        24)]
// The first form also runs the poor link with its defaults at the end.
// With a delay every transfer goes through the relay, which holds each
// direction's bytes back that long (a round trip of twice the delay), as a
// distant server would; there a transport that waits for each reply shows
// itself.
// Besides the wall time each run shows the processor time it took, with its
// SSH client's: on a busy machine the wall times scatter, that one less.
// Tolvane's transfers report to the shell's progress state as they do in
// the running program, with its status publisher reading the state four
// times a second; BENCH_SFTP_NO_PROGRESS=1 runs them without it (reports going
// nowhere), to compare what keeping the state costs the transfer.
// Needs root (the server harness adds a test account). Progress lines and
// the trace are sent to /dev/null while timing. None of the transfer
// limits is set: the defaults apply (no bandwidth limit).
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
#include "shell/requestprogress.h"
#include "shell/statuspublisher.h"
#include "testservers.h"

#ifdef TOLVANE_BENCH_LIBSSH
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#endif

namespace fs = std::filesystem;
using tolvane::test::LinkFaults;
using tolvane::test::Relay;
using tolvane::test::RunProgram;
using tolvane::test::SshProfile;
using tolvane::test::SshServer;
using tolvane::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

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

// Runs OpenSSH's sftp with one batch command: with the key on the hardened
// server, else reading the password through an askpass script. True when
// it succeeded.
bool OpenSshSftp(const SshServer& server, bool hardened, int port, const fs::path& knownHosts,
                 const TempDir& local, const std::string& command, bool tellFailure) {
  fs::path askpass = local / "askpass.sh";
  if (!fs::exists(askpass)) {
    std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' '" << server.password() << "'\n";
    fs::permissions(askpass, fs::perms::owner_all);
  }
  fs::path batch = local / "batch";
  std::ofstream(batch) << command << "\n";
  std::vector<std::string> argv = {"/usr/bin/env"};
  if (!hardened)
    argv.insert(argv.end(), {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force"});
  argv.insert(
      argv.end(),
      {"/usr/bin/sftp", "-q", "-F", "/dev/null", "-o", hardened ? "BatchMode=yes" : "BatchMode=no",
       "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + knownHosts.string(), "-o",
       hardened ? "PreferredAuthentications=publickey" : "PreferredAuthentications=password", "-o",
       "NumberOfPasswordPrompts=1"});
  if (hardened) argv.insert(argv.end(), {"-i", server.ed25519KeyFile().string()});
  argv.insert(argv.end(),
              {"-P", std::to_string(port), "-b", batch.string(), server.user() + "@127.0.0.1"});
  std::string output;
  int status = RunProgram(argv, &output);
  if (status != 0 && tellFailure) std::fprintf(stderr, "sftp failed: %s\n", output.c_str());
  return status == 0;
}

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
  Relay relay;
  int port = server.port();
  fs::path knownHosts = server.knownHostsFile();
  if (delayMs > 0) {
    if (!relay.Start(server.port(), {.delayMs = delayMs})) {
      std::fprintf(stderr, "bench_sftp: the relay did not start: %s\n", relay.Error().c_str());
      std::exit(1);
    }
    port = relay.port();
    knownHosts = local / "known_hosts_relay";
    tolvane::test::WriteKnownHostsForPort(server, port, knownHosts);
  }
  const std::string serverText = "127.0.0.1:" + std::to_string(port);
  setenv("TOLVANE_KNOWN_HOSTS", knownHosts.c_str(), 1);
  if (hardened)
    setenv("TOLVANE_SSH_IDENTITY", server.ed25519KeyFile().c_str(), 1);
  else
    unsetenv("TOLVANE_SSH_IDENTITY");
  fs::path remote = server.MakeHomeFolder("bench");

  auto openssh = [&](const std::string& command) {
    return OpenSshSftp(server, hardened, port, knownHosts, local, command, true);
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

// One way of getting a file across the poor link, tried until it is across
// or the attempts are used up.
struct PoorLinkRun {
  std::string name;
  bool done = false;
  int attempts = 0;
  long long crossed = 0;  // bytes the relay carried the file's way
  double seconds = 0;
};

// The poor link: a delay, and the connection cut every `cutMib` MiB.
// Tolvane's transfers retry by themselves and continue where the data
// stopped; OpenSSH's sftp is started again after each cut, from 0 (put,
// get) or from where the other side's file ends (reput, reget, which trust
// any shorter file).
void RunPoorLink(std::uintmax_t mib, int delayMs, std::uintmax_t cutMib, const TempDir& local) {
  SshServer server;
  Relay relay;
  if (!server.Start(SshProfile::PasswordLogin) ||
      !relay.Start(server.port(),
                   {.cutAfter = static_cast<long long>(cutMib) << 20, .delayMs = delayMs})) {
    std::fprintf(stderr, "bench_sftp: the SSH server or the relay did not start: %s%s\n",
                 server.Error().c_str(), relay.Error().c_str());
    std::exit(1);
  }
  const fs::path knownHosts = local / "known_hosts_poor_link";
  tolvane::test::WriteKnownHostsForPort(server, relay.port(), knownHosts);
  setenv("TOLVANE_KNOWN_HOSTS", knownHosts.c_str(), 1);
  unsetenv("TOLVANE_SSH_IDENTITY");
  // Every way gets as many attempts as the cuts need, and two more.
  const int attempts = static_cast<int>(mib / std::max<std::uintmax_t>(cutMib, 1)) + 3;
  const std::string retries = std::to_string(attempts - 1);
  setenv("TOLVANE_TRANSFER_RETRIES", retries.c_str(), 1);
  const fs::path remote = server.MakeHomeFolder("bench");
  const std::string serverText = relay.ServerText();
  const std::string localDir = local.str();
  const std::string remoteDir = remote.string();
  const std::string file = (local / "big.bin").string();
  const std::string back = (local / "poor.back").string();
  auto openssh = [&](const std::string& command) {
    return OpenSshSftp(server, false, relay.port(), knownHosts, local, command, false);
  };

  std::vector<PoorLinkRun> runs;
  // Tolvane's own retries, counted from its lines.
  int retried = 0;
  tolvane::SftpTransferContext context;
  context.note = [&](const std::string& line) { retried += line.rfind("Retry ", 0) == 0; };
  auto run = [&](const std::string& name, bool upload, const std::function<bool(int)>& attempt) {
    PoorLinkRun r{name};
    retried = 0;
    if (!relay.ResetCount()) std::fprintf(stderr, "bench_sftp: the relay did not answer\n");
    auto start = Clock::now();
    {
      Quiet silence;
      while (!r.done && r.attempts < attempts) r.done = attempt(r.attempts++);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.attempts += retried;
    Relay::Crossed crossed = relay.Count();
    r.crossed = upload ? crossed.up : crossed.down;
    runs.push_back(r);
  };
  auto removeRemote = [&] { fs::remove(remote / "p.bin"); };
  auto removeLocal = [&] { fs::remove(back); };

  removeRemote();
  run("upload tolvane", true, [&](int) {
    return tolvane::SftpSendFile(serverText.c_str(), server.user().c_str(),
                                 server.password().c_str(), localDir.c_str(), "big.bin",
                                 remoteDir.c_str(), "p.bin", context) == 0;
  });
  removeRemote();
  run("upload sftp put, again", true,
      [&](int) { return openssh("put " + file + " " + remoteDir + "/p.bin"); });
  removeRemote();
  run("upload sftp reput", true, [&](int attempt) {
    return openssh((attempt == 0 ? "put " : "reput ") + file + " " + remoteDir + "/p.bin");
  });
  fs::permissions(remote / "p.bin",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  removeLocal();
  run("download tolvane", false, [&](int) {
    return tolvane::SftpFetchFile(serverText.c_str(), server.user().c_str(),
                                  server.password().c_str(), remoteDir.c_str(), "p.bin",
                                  localDir.c_str(), "poor.back", context) == 0;
  });
  removeLocal();
  run("download sftp get, again", false,
      [&](int) { return openssh("get " + remoteDir + "/p.bin " + back); });
  removeLocal();
  run("download sftp reget", false, [&](int attempt) {
    return openssh((attempt == 0 ? "get " : "reget ") + remoteDir + "/p.bin " + back);
  });
  unsetenv("TOLVANE_TRANSFER_RETRIES");

  const double bytes = static_cast<double>(mib) * 1024 * 1024;
  std::printf(
      "SFTP over a poor link, %ju MiB, %d ms added round trip, the connection cut every %ju MiB, "
      "at most %d attempts (Tolvane: its own retries, with waits of 1, 2, 4 ... s):\n",
      mib, 2 * delayMs, cutMib, attempts);
  for (const PoorLinkRun& r : runs)
    std::printf("  %-28s %-8s %2d attempt%s  %6.1f MiB crossed (%.2f x the file)  %7.2f s\n",
                r.name.c_str(), r.done ? "across" : "FAILED", r.attempts,
                r.attempts == 1 ? " " : "s", static_cast<double>(r.crossed) / (1 << 20),
                static_cast<double>(r.crossed) / bytes, r.seconds);
}

// The file every run sends: `mib` MiB that do not compress.
void WriteBigFile(const TempDir& local, std::uintmax_t mib) {
  std::ofstream out(local / "big.bin", std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::uintmax_t i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The shell's progress state with Tolvane's own status publisher on it, as
// in the running program: its thread reads the state four times a second
// and writes the status record (in a namespace of the benchmark's own);
// the service manager's line goes nowhere.
class ProgressState {
 public:
  ProgressState() {
    const std::string ns = "bench_sftp_" + std::to_string(getpid()) + "_";
    setenv("YARROWBY_NAMESPACE", ns.c_str(), 1);
    tolvane::SetProgressReport(&progress);
    publisher.Start(0);
  }
  ~ProgressState() {
    publisher.Stop();
    tolvane::SetProgressReport(nullptr);
  }

 private:
  tolvane::RequestProgress progress;
  tolvane::StatusPublisher publisher{progress, {}, [](std::string_view) {}};
};

int main(int argc, char** argv) {
  TempDir local;
  const char* noProgress = std::getenv("BENCH_SFTP_NO_PROGRESS");
  std::unique_ptr<ProgressState> progress;
  if (noProgress == nullptr || std::string(noProgress) != "1")
    progress = std::make_unique<ProgressState>();
  std::printf("progress state: %s\n", progress ? "kept, as in Tolvane" : "left out");
  if (argc > 1 && std::string(argv[1]) == "--poor-link") {
    const std::uintmax_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
    const int delayMs = argc > 3 ? std::atoi(argv[3]) : 10;
    const std::uintmax_t cutMib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 24;
    WriteBigFile(local, mib);
    RunPoorLink(mib, delayMs, cutMib, local);
    return 0;
  }
  const std::uintmax_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const int delayMs = argc > 3 ? std::atoi(argv[3]) : 0;
  WriteBigFile(local, mib);
  RunProfile(SshProfile::PasswordLogin, mib, rounds, delayMs, local);
  RunProfile(SshProfile::Hardened, mib, rounds, delayMs, local);
  TempDir poor;
  WriteBigFile(poor, 64);
  RunPoorLink(64, 10, 24, poor);
  return 0;
}
