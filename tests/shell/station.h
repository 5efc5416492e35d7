// A station for end-to-end tests: a private namespace, a temporary folder
// holding a copy of the tolvane executable (and of its window program when
// the window is built) and its control file, the
// coordinator's side of the message area (the test acts as Drovan), and
// Tolvane itself as a real child process, headless, whose standard output
// (the log's echo) and standard error (its message boxes) go to files.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/message.h"
#include "messaging/messagearea.h"
#include "testsupport.h"

namespace tolvane::test {

// A plain network entry line: NetworkEntry "name" "server" "user" ...
std::string NetworkLine(const std::string& name, const std::string& server,
                        const std::string& user = "user", const std::string& password = "secret",
                        const std::string& to = "to@example.test",
                        const std::string& from = "from@example.test", bool thisMachine = false);

// Writes an encrypted control file in the setup utility's format.
void WriteControlFile(const std::filesystem::path& file, const std::string& messageDirectory,
                      const std::vector<std::string>& networkLines);

// The text of a request: each string followed by its NUL.
std::string ArgumentText(const std::vector<std::string>& strings);

// The log files Tolvane wrote in `folder`, in name order.
std::vector<std::filesystem::path> LogFilesIn(const std::filesystem::path& folder);

// A datagram socket standing in for systemd's notification socket
// (NOTIFY_SOCKET): it keeps every notification line it is sent.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound; }
  std::string str() const { return path.string(); }
  // The next datagram, or nothing after the time.
  std::optional<std::string> Receive(int timeLimitMs);
  // Waits until a line of a notification is `line` (READY=1, STATUS=...);
  // false after the time. Every line received is kept in lines().
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::vector<std::string>& Lines() const { return lines; }

 private:
  std::filesystem::path path;
  int fd = -1;
  bool bound = false;
  std::vector<std::string> lines;
};

class Station {
 public:
  Station();
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  const std::filesystem::path& Folder() const { return folder.path(); }
  std::filesystem::path ControlFile() const { return folder / "TolvaneControlFile.txt"; }
  // A folder for the test's own files, apart from Tolvane's.
  const std::filesystem::path& Scratch() const { return scratch.path(); }

  void WriteControl(const std::vector<std::string>& networkLines,
                    const std::string& messageDirectory = "/data/messages");

  // The coordinator creates and sets up the area.
  void CreateArea(std::size_t size = 65536);
  CMessageArea& Coordinator() { return *coordinator; }

  // Starts Tolvane with these arguments (after the program path), from
  // `workingDirectory` (the scratch folder by default).
  void Start(const std::vector<std::string>& arguments = {"--headless"},
             std::optional<std::filesystem::path> workingDirectory = std::nullopt);
  // Starts and waits until the start-up listing is complete.
  void StartAndWaitReady(const std::vector<std::string>& arguments = {"--headless"});
  pid_t Pid() const { return pid; }
  // Waits for the process to end; its exit status, or -1 after the time,
  // or 128 + signal when a signal ended it.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Signal(int number);
  void Kill();
  // SIGTERM, and the wait for the exit: its status (as WaitExit's) and the
  // seconds from the signal to the exit.
  struct Ended {
    int status;
    double seconds;
  };
  Ended StopWithSigterm(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // What Tolvane wrote so far.
  std::string Output() const;
  std::string Errors() const;
  // The log lines echoed so far, without their time stamps.
  std::vector<std::string> LogLines() const;
  // Waits until a log line equal to `line` has appeared (counting from
  // line `from`); its index, or -1 after the time.
  int WaitForLine(const std::string& line, std::size_t from = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until a log line starting with `prefix` has appeared.
  int WaitForLineStart(const std::string& prefix, std::size_t from = 0,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until standard error holds `text`.
  bool WaitForError(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The log files Tolvane wrote in its folder.
  std::vector<std::filesystem::path> LogFiles() const;
  // Whether a log file holds "Request NAME interrupted: Tolvane is stopping"
  // for `serial` and, after it, "* END OF LOG *": a request a stop ended,
  // with the log closed.
  bool LoggedInterruptedAndClosed(const std::string& opName, std::int32_t serial) const;

  // Queues a request from the coordinator; returns its serial. With
  // strings, the text travels in pieces of `pieceSize` data bytes; the last
  // piece is left out when `withLastPiece` is false.
  struct Request {
    std::int32_t op = OpNoOp;
    bool ack = true;
    bool reply = true;
    std::int32_t from = Drovan;
    std::optional<std::string> text;  // the argument text, NULs included
    std::int32_t argCount = 0;
    std::uint8_t pieceCode = 0;
    std::size_t pieceSize = PieceDataCapacity;
    bool withLastPiece = true;
  };
  std::int32_t Send(const Request& request);
  std::int32_t Send(std::int32_t op, const std::vector<std::string>& strings = {},
                    std::int32_t argCount = 0);

  // Takes the next message for the coordinator with this serial, waiting up
  // to `limit`.
  std::optional<CMessage> TakeReply(std::int32_t serial,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends and takes the ack and the reply; returns the reply.
  CMessage Call(std::int32_t op, const std::vector<std::string>& strings = {},
                std::int32_t argCount = 0, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  PrivateNamespace ns;
  TempDir folder;
  TempDir scratch;
  std::unique_ptr<CMessageArea> coordinator;
  pid_t pid = -1;
};

}  // namespace tolvane::test
