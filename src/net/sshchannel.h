// The SSH connection under the SFTP transfers: the system's OpenSSH client
// (/usr/bin/ssh) run as a child with the "sftp" subsystem, its standard
// input and output one end of a socket pair that this object reads and
// writes without blocking, its standard error collected.
//
// The client runs under a fixed option set, so that neither the station
// account's SSH configuration nor the system's can loosen it: the host key
// must be in the known-hosts file of the settings (nothing else is trusted
// and nothing is added to it); public-key authentication first (the
// ssh_identity key, or the keys of the ssh-agent that SSH_AUTH_SOCK names),
// then, only when a password is given and the server still asks, the
// password. The password reaches the client through the askpass helper
// (settings: ssh_askpass) and a socket in a private folder, never through a
// command line, an environment or a terminal.
//
// What the client writes to standard error is copied to Tolvane's standard
// error as trace lines ("* ssh: ...") and decides the result code of a
// connection that failed before the SFTP session began (SshFailureCode).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::net {

struct SshEndpoint {
  std::string host;  // as ssh takes it: a name or an address without brackets
  long port = 22;
  std::string user;
  std::string password;      // empty: no password login
  std::string identityFile;  // empty: none (agent keys only)
  std::string knownHostsFile;
  std::string askpassProgram;
};

// The libcurl result code for a connection that ended before the SFTP
// session began, from what the client wrote to standard error:
// 60 host key unknown, changed or no known-hosts file; 67 login refused;
// 7 connection refused or no route; 6 host name not resolved; 28 time-out;
// 2 anything else (no shared algorithm, the server closed the connection,
// no SFTP subsystem).
int SshFailureCode(std::string_view clientErrors);

// One line for standard error when the server and the client share no
// algorithm of a list: which list and what the server offered; empty when
// that was not the failure.
std::string NegotiationDiagnosis(std::string_view clientErrors);

// Bytes in transit: taken from the front, added at the back, never
// zero-filled (the blocks are large and pass many times a second).
class ByteQueue {
 public:
  const char* Data() const { return data_.get() + start_; }
  std::size_t Size() const { return end_ - start_; }
  // Room for `size` more bytes at the back; Grow() then counts what was used.
  char* Room(std::size_t size);
  void Grow(std::size_t used) { end_ += used; }
  void Drop(std::size_t size);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

class SshChannel {
 public:
  SshChannel() = default;
  ~SshChannel();
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  // Starts the client; false (with a line on standard error) when it cannot
  // be started.
  [[nodiscard]] bool Start(const SshEndpoint& endpoint);

  // Queues bytes for the client's standard input. The buffer may be filled
  // in place: Reserve gives room at the end of what is queued.
  void Queue(const char* data, std::size_t size);
  char* Reserve(std::size_t size);
  void Commit(std::size_t used);
  std::size_t Queued() const { return out_.Size(); }

  // Moves data both ways until at least `size` bytes have been received
  // (ReceivedData() then holds them) or, with `queuedBelow`, fewer than
  // that many bytes wait to be handed over. False when the client ended or
  // the link failed first.
  [[nodiscard]] bool WaitFor(std::size_t size, std::size_t queuedBelow = 0);
  const char* ReceivedData() const { return in_.Data(); }
  std::size_t Received() const { return in_.Size(); }
  void Consume(std::size_t size);

  // The client is no longer needed for passwords (the session is up).
  void StopAnsweringPasswords();

  // Closes the client's input, waits for it to end (and makes it end when
  // it does not), and reads the rest of its standard error.
  void Finish();
  const std::string& Errors() const { return errors_; }

 private:
  bool Pump(bool wantInput);
  void ReadErrors();
  void AnswerPassword();
  void EndErrorLine(bool all);

  pid_t pid_ = -1;
  int socket_ = -1;
  int errorPipe_ = -1;
  int askpassListener_ = -1;
  std::string askpassFolder_;
  std::string password_;
  ByteQueue out_;
  ByteQueue in_;
  std::string errors_;
  std::size_t errorLineStart_ = 0;
  bool ended_ = false;
};

}  // namespace tolvane::net
