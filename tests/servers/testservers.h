// Real servers for the network tests, started on 127.0.0.1 on free ports by
// the tests themselves and stopped when the object goes: OpenSSH's sshd for
// SFTP (a test account with a password, a host key of its own and a
// known-hosts file for the client), pyftpdlib for FTP (active mode), and
// aiosmtpd for SMTP (STARTTLS with a certificate of a test CA made at start,
// AUTH, every received message kept).
//
// Start() returns false with a text in Error() when a server cannot start;
// tests ASSERT on it, so a missing server fails loudly and is never skipped.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace tolvane::test {

// A free TCP port on 127.0.0.1 (bound, read and released; a server may
// still lose it to someone else, which Start() retries).
int FreeTcpPort();

// A TCP socket that listens on a free port of 127.0.0.1, with `backlog`;
// -1 when it cannot be made.
int ListenOnLoopback(int backlog, int& port);

// Runs a program to its end (no shell); returns its exit status, or -1 when
// it could not run. Its output (standard output and error) goes to output.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::string_view input = {});

// A child process whose standard output and error are collected.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts argv (extra "NAME=value" entries added to the environment) and
  // waits until readyText appears in its output; false when it ends first
  // or the time passes.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             std::string_view readyText, int timeLimitMs, std::string& error);
  // SIGTERM, then SIGKILL after two seconds; reaps the process.
  void Stop();
  bool Running() const { return pid_ > 0; }
  // Everything the process has printed so far.
  std::string Output() const;
  // Waits until text appears in the output; false when the time passes.
  bool WaitForOutput(std::string_view text, int timeLimitMs) const;

 private:
  void ReadOutput(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string output_;
  bool readerDone_ = false;
  bool stopReading_ = false;
};

// How an SshServer is set up.
enum class SshProfile {
  // Password login only, OpenSSH's default algorithms.
  PasswordLogin,
  // As current hardening guides set a server up: key login only (password
  // login off) and only these algorithms.
  Hardened,
};

// The algorithm lines of the hardened profile.
inline constexpr const char* kHardenedSshAlgorithms =
    "KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512\n"
    "Ciphers chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr\n"
    "MACs hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,umac-128-etm@openssh.com\n"
    "HostKeyAlgorithms ssh-ed25519\n";

// The test account an SshServer makes.
struct SshAccount {
  std::string shell = "/usr/sbin/nologin";  // a real one lets a ForceCommand of the config run
  std::string nameSuffix;                   // added to the generated name ("_passphrase")
};

// OpenSSH's sshd with SFTP only for a fresh system account (useradd; needs
// root), removed again by Stop(). The account has a password and two keys
// (ed25519 and RSA, OpenSSH format, no passphrase) authorised for it; the
// profile decides which the server accepts. Start() also points
// TOLVANE_SSH_ASKPASS at the password helper of this build, unless it is
// set, so that Tolvane can give passwords from any folder.
class SshServer {
 public:
  SshServer() = default;
  ~SshServer() { Stop(); }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // extraConfig: more sshd_config lines ("Name value\n" each), which take
  // precedence over the profile's (sshd keeps the first value it reads).
  [[nodiscard]] bool Start(SshProfile profile = SshProfile::PasswordLogin,
                           const std::string& extraConfig = {}, const SshAccount& account = {});
  void Stop();
  const std::string& Error() const { return error_; }

  int port() const { return port_; }
  std::string ServerText() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& user() const { return user_; }
  // Holds '@' and ':' on purpose.
  const std::string& password() const { return password_; }
  // The account's home folder (owned by the account), an absolute path.
  const std::filesystem::path& home() const { return home_; }
  // "[127.0.0.1]:PORT ssh-ed25519 KEY" for the server's host key.
  const std::filesystem::path& knownHostsFile() const { return knownHosts_; }
  // Writes a known-hosts file that records another key for this server.
  bool WriteKnownHostsWithOtherKey(const std::filesystem::path& file) const;
  // The server's log so far (sshd -e), e.g. to see whether a password was tried.
  std::string Log() const { return process_.Output(); }
  // Makes a folder in the home that the account can write to.
  std::filesystem::path MakeHomeFolder(const std::string& relative) const;
  // The account's authorised private keys (files of mode 0600).
  const std::filesystem::path& ed25519KeyFile() const { return ed25519Key_; }
  const std::filesystem::path& rsaKeyFile() const { return rsaKey_; }
  // Writes a new ed25519 key pair (file and file.pub) that the server does
  // not know.
  bool WriteUnknownKey(const std::filesystem::path& file) const;

 private:
  bool AddAccount(const SshAccount& account);
  void RemoveAccount();
  bool MakeClientKeys();

  std::unique_ptr<TempDir> dir_;
  ServerProcess process_;
  std::string error_;
  int port_ = 0;
  std::string user_;
  std::string password_;
  bool accountAdded_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::filesystem::path home_;
  std::filesystem::path knownHosts_;
  std::filesystem::path ed25519Key_;
  std::filesystem::path rsaKey_;
};

// OpenSSH's ssh-agent on a socket of its own (ssh-agent -D -a), stopped with
// the object. Socket() is what SSH_AUTH_SOCK names.
class SshAgent {
 public:
  SshAgent() = default;
  ~SshAgent() { Stop(); }
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  [[nodiscard]] bool Start();
  void Stop();
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Socket() const { return socket_; }
  // Adds a private key without a passphrase (ssh-add).
  [[nodiscard]] bool Add(const std::filesystem::path& keyFile);

 private:
  std::unique_ptr<TempDir> dir_;
  ServerProcess process_;
  std::string error_;
  std::filesystem::path socket_;
};

// The faults of a Relay's link; -1 (0 for delayMs and rate) is none.
struct LinkFaults {
  long long stallUp = -1;      // after N bytes client to server, nothing more goes either way
  long long stallDown = -1;    // after N bytes server to client, the same
  long long cutAfter = -1;     // after N bytes both ways together the link ends: both see it close
  int delayMs = 0;             // each direction's bytes go on this much later
  long long rate = 0;          // bytes a second each way
  int faultyConnections = -1;  // the faults apply to the next N connections; -1: to all
};

// A link between a client and a server on 127.0.0.1 that stalls, cuts,
// delays and limits the rate as told (relay.py), and counts the bytes that
// crossed it. New faults apply to the connections accepted from then on.
class Relay {
 public:
  Relay() = default;
  ~Relay() { Stop(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  [[nodiscard]] bool Start(int targetPort, const LinkFaults& faults = {});
  void Stop();
  const std::string& Error() const { return error_; }

  int port() const { return port_; }
  std::string ServerText() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] bool SetFaults(const LinkFaults& faults);
  // The open connections stop forwarding now.
  [[nodiscard]] bool StallNow();

  struct Crossed {
    long long connections = -1;  // accepted; -1 when the relay did not answer
    long long up = 0;            // bytes client to server
    long long down = 0;          // bytes server to client
  };
  Crossed Count() const;
  [[nodiscard]] bool ResetCount();
  // Waits until at least `up` and `down` bytes have crossed.
  bool WaitForCrossed(long long up, long long down, int timeLimitMs) const;

 private:
  std::string Command(const std::string& line) const;

  ServerProcess process_;
  std::string error_;
  int port_ = 0;
  int controlPort_ = 0;
};

// A known-hosts file that names the server's host key for another port of
// 127.0.0.1 (a relay's).
bool WriteKnownHostsForPort(const SshServer& server, int port, const std::filesystem::path& file);

// pyftpdlib with one account whose root is root().
class FtpServer {
 public:
  FtpServer() = default;
  ~FtpServer() { Stop(); }
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // Test-only faults: every upload keeps, every download sends, at most
  // this many bytes while the server reports success (-1: all of them).
  // Then the faults of a field link (ftpserver.py says more).
  struct Faults {
    long long keepUploadBytes = -1;
    long long sendDownloadBytes = -1;
    // From this command on the session answers nothing ("BANNER": not even
    // the greeting); the connection stays open.
    std::string stallOn;
    // Every data connection stops moving after this many bytes and stays
    // open (-1: never).
    long long stallDataAfter = -1;
    // Every data connection is reset after this many bytes, the transfer
    // answered 426 (-1: never).
    long long cutDataAfter = -1;
    // Data moves at about this many bytes a second each way (0: at once).
    long long bytesPerSecond = 0;
    // The stall and the cut hold only for the first this many data
    // connections (-1: for all of them).
    int faultyTransfers = -1;
    // A command the server does not know (500), as one without MDTM.
    std::string refuse;
    // A file of this name reads without end while SIZE tells its size on
    // disk (a source that lies).
    std::string endlessFile;
    // The same, and SIZE refuses it as no regular file (a device such as
    // /dev/zero).
    std::string deviceFile;
  };

  [[nodiscard]] bool Start(const Faults& faults);
  [[nodiscard]] bool Start() { return Start(Faults{}); }
  void Stop();
  const std::string& Error() const { return error_; }

  int port() const { return port_; }
  std::string ServerText() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& root() const { return root_; }
  // The server's command log so far.
  std::string Log() const { return process_.Output(); }
  // Waits until text shows in the log (the server logs after it answers).
  bool WaitForLog(std::string_view text, int timeLimitMs) const {
    return process_.WaitForOutput(text, timeLimitMs);
  }
  // The data bytes that the ended transfers of a command ("RETR", "STOR",
  // "APPE") moved, added up, and how many transfers there were.
  long long BytesMoved(std::string_view command, int* transfers = nullptr) const;

 private:
  std::unique_ptr<TempDir> dir_;
  ServerProcess process_;
  std::string error_;
  int port_ = 0;
  std::string user_ = "tolvane";
  std::string password_;
  std::filesystem::path root_;
};

struct ReceivedMail {
  std::string mailFrom;
  std::vector<std::string> recipients;
  std::string data;  // the DATA bytes as received
};

// How an SmtpServer speaks TLS.
enum class SmtpTls {
  StartTls,  // plain at first, STARTTLS required before AUTH
  None,      // no TLS at all
  Implicit,  // TLS from the first byte (port 465's way), AUTH at once
};

// aiosmtpd with STARTTLS required (or implicit TLS, or none) and AUTH.
class SmtpServer {
 public:
  SmtpServer() = default;
  ~SmtpServer() { Stop(); }
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  struct Options {
    SmtpTls tls = SmtpTls::StartTls;
    // The subjectAltName of the server's certificate.
    std::string certificateNames = "IP:127.0.0.1, DNS:localhost";
    // From this command on (EHLO, MAIL, RCPT, DATA: once the message is in)
    // the server answers nothing and keeps the connection open.
    std::string stallOn;
  };
  [[nodiscard]] bool Start(const Options& options);
  [[nodiscard]] bool Start(bool offerStartTls = true,
                           const std::string& certificateNames = "IP:127.0.0.1, DNS:localhost") {
    Options options;
    options.tls = offerStartTls ? SmtpTls::StartTls : SmtpTls::None;
    options.certificateNames = certificateNames;
    return Start(options);
  }
  void Stop();
  const std::string& Error() const { return error_; }

  int port() const { return port_; }
  // "smtp://127.0.0.1:PORT", or "smtps://..." for implicit TLS.
  std::string Url() const {
    return (implicitTls_ ? "smtps" : "smtp") + std::string("://127.0.0.1:") + std::to_string(port_);
  }
  const std::string& user() const { return user_; }
  // Holds '@' and ':' on purpose.
  const std::string& password() const { return password_; }
  // The test CA's certificate, to be trusted by the client.
  const std::filesystem::path& caFile() const { return caFile_; }
  // The messages received so far, oldest first.
  std::vector<ReceivedMail> Messages() const;
  std::string Log() const { return process_.Output(); }

 private:
  bool MakeCertificates(const std::string& certificateNames);

  std::unique_ptr<TempDir> dir_;
  ServerProcess process_;
  std::string error_;
  int port_ = 0;
  std::string user_ = "station@example.test";
  std::string password_;
  std::filesystem::path caFile_;
  std::filesystem::path mailDir_;
  bool implicitTls_ = false;
};

}  // namespace tolvane::test
