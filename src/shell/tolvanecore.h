// The Tolvane process without its window: what start-up sets up, the
// request loop with its acknowledgements and replies, the dispatcher and
// every request handler. The window (src/ui) and the headless program are
// front ends on one TolvaneCore; everything here runs on one thread, the
// main one, except RequestListener.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "control/controlfileread.h"
#include "log/log.h"
#include "messaging/message.h"
#include "messaging/messagearea.h"
#include "net/email.h"
#include "net/ftpclient.h"
#include "platform/messagebox.h"
#include "platform/stationfolder.h"
#include "platform/stoprequest.h"
#include "shell/requesttext.h"
#include "shell/requestprogress.h"
#include "shell/statuspublisher.h"

namespace tolvane {

// Buffers of the requests' texts.
inline constexpr std::size_t TransferTextCapacity = 555;  // SendFile, FetchFile
inline constexpr std::size_t LogDirTextCapacity = 540;    // LogDirChg
inline constexpr std::size_t EmailTextCapacity = 1018;    // Email_Send
inline constexpr std::int32_t EmailMaxBodyLines = 10;
// The longest message identifier: its header line must fit the mail's
// line limit.
inline constexpr std::size_t MessageIdLimit = kEmailMaxMessageIdLength;
// Tolvane's own block of operation codes.
inline constexpr std::int32_t FirstTolvaneOp = OpNoOp;
inline constexpr std::int32_t LastTolvaneOp = OpEmailSend;
// The result of an operation code that Tolvane does not serve.
inline constexpr std::int32_t UnknownOperationResult = 1;

// The start-up texts of message boxes.
inline constexpr const char* AnotherCopyText =
    "Another copy of Tolvane is already running\n\nThis copy will exit when you click OK";
std::string AttachFailedText(int error);
std::string ControlFileFailedText();
// Said on standard error when the station folder holds no control file:
// where Tolvane looked, and how to name the station.
std::string NoControlFileText(const StationFolder& station);

class TolvaneCore {
 public:
  // The area is attached (or not) before the core is made; the boxes show
  // the control file's messages.
  // The core's progress state becomes the process's ProgressReport.
  TolvaneCore(CMessageArea& area, MessageBoxes& boxes, LogClock clock = {});
  ~TolvaneCore();
  TolvaneCore(const TolvaneCore&) = delete;
  TolvaneCore& operator=(const TolvaneCore&) = delete;

  // The window's initialisation without the window: the zone text, the
  // station folder made current, the control file read, the log
  // started, the start-up listing written and the mail node chosen. False
  // when the control file cannot be used: its box has been shown and the
  // caller quits (the rest has been done all the same, as the window does).
  bool Initialise(int startupDelay);

  // The EXIT way: CloseLog, as the window's OnOK does.
  void Exit();
  // The way of a start refused by the control file: the log's lines so far
  // go to the log file, without closing lines.
  void WritePendingLog();

  // Takes and answers every waiting request from the coordinator. Returns 0.
  // Once a stop has been asked for (platform/stoprequest.h) it takes no
  // more; a request that may take long and was in hand when the stop came
  // is logged as interrupted and left unanswered.
  int OnRequestArrived();
  // Called once a request has been answered, and before work that may take
  // long, so that a front end that buffers its echo of the log can write it
  // out: a burst of requests then costs one write per request, not one per
  // line.
  void SetLogFlush(std::function<void()> flush) { logFlush = std::move(flush); }
  // Carries out one request; returns its result code.
  std::int32_t PerformOperation(std::int32_t op, CMessage& request);

  // The progress state of the request in hand, and what is shown of it
  // outside the request thread: the window's view, the status record and
  // the service manager's STATUS= line, from StartStatusPublishing (once
  // requests are served) to StopStatusPublishing (the EXIT way).
  RequestProgress& ProgressState() { return progress; }
  void StartStatusPublishing();
  void StopStatusPublishing();
  // The latest view (idle before publishing starts).
  RequestStatus CurrentStatus() const;

  // The result line of a move, copy or delete.
  void LogFileOperationResult(const char* operationName, int count, std::time_t start);

  // The FTP connection shared by the ftp branch of the transfers and the
  // window: 0 or the FTP client's error number. ConnectToNode first drops
  // the connection that is there; a failed attempt leaves none.
  int ConnectToNode(int node, std::string* errorText = nullptr);
  int OpenRemoteDirectory(int node, std::string_view directory);
  FtpClient& Ftp() { return *ftp; }

  RunningLog& Log() { return log; }
  CMessageArea& Area() { return area; }
  const ControlVariables& Control() const { return control; }
  const NetworkList& Network() const { return control.network; }
  int MailNode() const { return mailNode; }
  int StartupDelay() const { return startupDelay; }
  const timespec& ProgramStartTime() const { return pgmStartTime; }

 private:
  using Handler = std::int32_t (TolvaneCore::*)(CMessage&);
  static const Handler handlers[LastTolvaneOp - FirstTolvaneOp + 1];

  void WriteStartupListing();

  std::int32_t NoOp(CMessage& request);
  std::int32_t Identify(CMessage& request);
  std::int32_t Init(CMessage& request);
  std::int32_t SendFile(CMessage& request);
  std::int32_t FetchFile(CMessage& request);
  std::int32_t CompressFile(CMessage& request);
  std::int32_t UncompressFile(CMessage& request);
  std::int32_t MoveFile(CMessage& request);
  std::int32_t CopyFile(CMessage& request);
  std::int32_t DeleteFile(CMessage& request);
  std::int32_t LogOpen(CMessage& request);
  std::int32_t LogClose(CMessage& request);
  std::int32_t LogDirChg(CMessage& request);
  std::int32_t EmailSetServer(CMessage& request);
  std::int32_t EmailSend(CMessage& request);

  CMessageArea& area;
  // A stop ends the wait for a text's later pieces.
  StopAction interruptAreaWaits{[this] { area.InterruptWaits(); }};
  MessageBoxes& boxes;
  RunningLog log;
  ControlVariables control;
  std::unique_ptr<FtpClient> ftp;
  std::function<void()> logFlush;
  RequestProgress progress;
  std::unique_ptr<StatusPublisher> publisher;
  int mailNode = -1;
  int startupDelay = 0;
  timespec pgmStartTime{};
};

// The listener thread's work: waits on Tolvane's event without limit and
// hands each wake-up to `deliver`, which runs OnRequestArrived on the main
// thread and returns when that pass is over (false when the main thread no
// longer takes wake-ups; the listener then just waits again). Never returns.
[[noreturn]] void RequestListener(CMessageArea& area, const std::function<bool()>& deliver);

// Starts RequestListener on a thread of its own that is never stopped.
void StartRequestListener(CMessageArea& area, std::function<bool()> deliver);

// The message identifier of a mail, at most MessageIdLimit characters: the
// long form "Tolv_v0.07_<node>_UTC<time>_<serial>_<lines>_<url>", else the
// short form "<node>_<time>_<serial>_<lines>_<url>"; when even that is too
// long, the url and then the node name are cut, never the time, serial and
// line count that keep identifiers apart.
std::string BuildMessageId(std::string_view nodeName, std::time_t when, std::int32_t serial,
                           std::int32_t lineCount, std::string_view url);

}  // namespace tolvane
