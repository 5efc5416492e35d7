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
// command line, an environment or a terminal; it is given once, to a
// password prompt of a process that descends from this client.
//
// Nothing waits for ever: no data moving for the stall limit ends the
// channel (Stalled), and so does a connection not up within the connect
// limit; a stop of the process (platform/stoprequest.h) ends it at once
// (Stopped). The client dies with the thread that started it, even when
// Tolvane is killed.
//
// What the client writes to standard error is copied to Tolvane's standard
// error as trace lines ("* ssh: ...") and decides the result code of a
// connection that failed before the SFTP session began (SshFailureCode);
// its debug lines only tell how far the set-up has come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::net {

struct SshEndpoint {
  std::string host;  // as ssh takes it: a name or an address without brackets
  long port = 22;
  std::string user;
  std::string password;      // empty: no password login
  std::string identityFile;  // empty: none (agent keys only)
  std::string knownHostsFile;
  std::string askpassProgram;
  int connectSeconds = 30;  // the connection must be up within this long
  int stallSeconds = 60;    // no data moving for this long ends the channel
};

// A prompt the node's password answers, in the forms OpenSSH's client
// gives them: the password method's "USER@HOST's password: " and a
// keyboard-interactive password prompt of the server ("Password: ",
// "Password for ...: ", with the client's "(USER@HOST) " in front). Never a
// key's passphrase or PIN prompt, whatever words its key path holds.
bool IsPasswordPrompt(std::string_view prompt, std::string_view user, std::string_view host);

// Removes from `folder` the askpass folders of Tolvanes that no longer run
// ("tolvane-askpass-PID-XXXXXX", this account's, with their socket): a
// killed Tolvane cannot remove its own. Returns how many it removed.
int RemoveDeadAskpassFolders(const std::string& folder);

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

// Why a channel ended.
enum class ChannelEnd {
  Open,     // it has not
  Closed,   // the client ended or the link failed
  Stalled,  // no data moved for the stall limit, or no connection within the connect limit
  Stopped,  // a stop of the process was asked for
};

class SshChannel {
 public:
  using Clock = std::chrono::steady_clock;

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
  // (ReceivedData() then holds them), or, with `queuedBelow`, fewer than
  // that many bytes wait to be handed over, or `until` has come. False when
  // the channel ended first (End() says why).
  [[nodiscard]] bool WaitFor(std::size_t size, std::size_t queuedBelow = 0,
                             Clock::time_point until = Clock::time_point::max());
  // Waits until `until` with nothing expected of the server (the stall
  // limit does not run meanwhile); false when the channel ended.
  [[nodiscard]] bool Rest(Clock::time_point until);
  ChannelEnd End() const { return end_; }
  const char* ReceivedData() const { return in_.Data(); }
  std::size_t Received() const { return in_.Size(); }
  void Consume(std::size_t size);

  // What the transfer waits for, named in the stall line: "READ at byte
  // 65536" from ("READ", 65536), "OPEN" from ("OPEN", -1). `what` must
  // outlive the channel (a literal). Until the first step is set, the
  // client's set-up phase is named.
  void SetStep(const char* what, std::int64_t at = -1) {
    stepWhat_ = what;
    stepAt_ = at;
  }
  // What ran out when the channel stalled or the client timed out, for the
  // log: "no data moved for 60 s during the key exchange", "no connection
  // to the server within 30 s".
  std::string StallText() const;

  // The client is no longer needed for passwords (the session is up).
  void StopAnsweringPasswords();

  // Closes the client's input, waits for it to end (and makes it end when
  // it does not, at once when the channel stalled or was stopped), and
  // reads the rest of its standard error.
  void Finish();
  // What the client wrote to standard error, without its debug lines.
  const std::string& Errors() const { return errors_; }

 private:
  struct AskpassPeer {
    int fd = -1;
    std::string prompt;
  };
  bool Pump(bool wantInput, bool expectData, Clock::time_point until);
  // When the limit that runs now ends the channel: the connect limit until
  // the connection is up, then the stall limit.
  Clock::time_point LimitAt() const;
  void ReadErrors();
  void TakeErrorLines(bool all);
  void NoteSetUpLine(std::string_view line);
  void AcceptAskpassPeer();
  void ReadAskpassPeer(AskpassPeer& peer);
  bool DescendsFromClient(pid_t pid) const;
  void ClosePeers();
  void Kill();

  pid_t pid_ = -1;
  int socket_ = -1;
  int errorPipe_ = -1;
  int askpassListener_ = -1;
  std::vector<AskpassPeer> askpassPeers_;
  std::string askpassFolder_;
  std::string password_;
  bool passwordGiven_ = false;
  std::string user_;
  std::string host_;
  ByteQueue out_;
  ByteQueue in_;
  std::string errorText_;  // everything, line by line as it comes
  std::size_t errorLineStart_ = 0;
  std::string errors_;  // without the debug lines
  ChannelEnd end_ = ChannelEnd::Open;
  const char* stepWhat_ = nullptr;
  std::int64_t stepAt_ = -1;
  std::string phase_;      // the set-up phase the client's lines tell
  std::string stallText_;  // what ran out, once the channel stalled
  bool connected_ = false;
  int connectSeconds_ = 30;
  int stallSeconds_ = 60;
  Clock::time_point started_;
  Clock::time_point lastActivity_;
};

}  // namespace tolvane::net
