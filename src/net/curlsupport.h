// What the SFTP, mail and FTP code share on top of libcurl: the handle
// owners, the server text and URL path pieces, the verbose trace that goes
// to standard error with every secret masked, and the watched transfer that
// gives up when no byte moves or a stop is asked for.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/pacer.h"

namespace tolvane::net {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using StringList = std::unique_ptr<curl_slist, ListDeleter>;

struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Initialises libcurl's global state once for the whole process and keeps
// it, so that the per-call initialise/release pairs of the SFTP code never
// tear it down under another handle. Returns the first initialisation's
// result.
CURLcode EnsureCurlGlobalState();

// A server text "host" or "host:port" ("[v6]" or "[v6]:port"), split.
// Characters that could change what the URL names ('/', '@', '?', '#',
// blanks, controls, '%', '\\') make it invalid: false.
bool SplitServerText(std::string_view server, long defaultPort, std::string& host, long& port);

// Percent-encodes every '/'-separated segment of a path; the slashes between
// them stay. "a b/c#d" gives "a%20b/c%23d".
std::string EncodePathSegments(std::string_view path);

// Rewrites one chunk of libcurl's trace so that no secret shows: the
// argument of FTP's PASS, and in SMTP the initial response of AUTH and every
// client line that answers the server's 334 challenges.
class TraceMasker {
 public:
  // The text to print for one trace call ("* ", "< ", "> " prefixes as curl
  // prints them); empty for data chunks, which are not traced.
  std::string Filter(curl_infotype type, std::string_view data);

 private:
  std::string MaskClientLine(std::string_view line);
  bool inAuthExchange_ = false;
};

// Turns the trace on for a handle: CURLOPT_VERBOSE with a debug function
// that writes the masked trace to standard error. The masker must outlive
// the transfers.
void TraceToStandardError(CURL* handle, TraceMasker& masker);

// Keeps the data of a transfer to the bandwidth limit (net/pacer.h) the
// way libcurl allows: its read or write callback asks before each block
// and, when the block would run ahead of the pace, returns libcurl's pause
// code; PerformWatched lets the transfer go on once the pace has caught up.
// (libcurl's own speed limits measure in windows of seconds and move the
// data in bursts of megabytes between long pauses, which a shared link
// feels and a stall limit takes for a stall.)
class CurlPacing {
 public:
  using Clock = Pacer::Clock;
  // The data from now on keeps to `schedule` one way; nullptr lets
  // everything go at once. The schedule must outlive the transfer.
  void Start(const BandwidthSchedule* schedule, TransferDirection direction);
  // Whether a limit holds now.
  [[nodiscard]] bool Limited();
  // Whether `block` bytes may go now (they are then counted). False pauses
  // until ResumeAt().
  [[nodiscard]] bool Admit(std::size_t block);
  [[nodiscard]] bool Paused() const { return paused_; }
  [[nodiscard]] Clock::time_point ResumeAt() const { return resumeAt_; }
  void Resumed() { paused_ = false; }

 private:
  std::optional<Pacer> pacer_;
  bool paused_ = false;
  Clock::time_point resumeAt_{};
};

// Watches the FTP or SMTP transfers of one handle: every byte either way
// passes its trace callback, so it knows when bytes last moved and what the
// transfer was doing then (the command in hand, its data). Its trace goes
// to standard error masked, as TraceToStandardError's does. It must outlive
// the handle, which traces until its cleanup.
class TransferWatch {
 public:
  // service: the first word of the lines ("FTP", "Mail").
  explicit TransferWatch(std::string_view service) : service_(service) {}
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

  // Turns the trace on for the handle, with this watch seeing it.
  void Install(CURL* handle);
  // The limits of the transfers to come: no byte moved for stallSeconds
  // fails one (28), and so does a connection not made within
  // connectSeconds. ApplyLimits also sets them on the handle: libcurl's
  // connect limit, and the stall limit for a server's reply and for the
  // data connection that an FTP server opens back.
  void SetLimits(int stallSeconds, int connectSeconds);
  void ApplyLimits(CURL* handle) const;

  // One event of the trace; returns the text to print for it.
  std::string Observe(curl_infotype type, std::string_view data);
  // The bandwidth of the transfer in hand (see CurlPacing); its callbacks ask it.
  [[nodiscard]] CurlPacing& Pace() { return pacer_; }

  // Said by the read callback when the data to send has ended: the
  // transfer now waits for the server's reply to it.
  void DataSent();

  // Runs `checkpoint` about once a second while a transfer runs, whether
  // or not bytes move (an empty one: nothing), and once more as it ends.
  void SetCheckpoint(std::function<void()> checkpoint) { checkpoint_ = std::move(checkpoint); }
  // The command word last sent ("RETR", "DATA"), "" before any.
  [[nodiscard]] const std::string& LastCommand() const { return command_; }
  // For a transfer that ended with 28: the line that tells where it
  // stood ("FTP stalled: no byte moved for 60 s waiting for the reply to
  // CWD", "FTP: no connection within 30 s").
  [[nodiscard]] std::string StallLine() const;

 private:
  friend CURLcode PerformWatched(CURLM* multi, CURL* handle, TransferWatch& watch);
  enum class Phase { Connecting, Reply, AfterReply, AwaitingData, Receiving, Sending };
  using Clock = std::chrono::steady_clock;

  void Begin();
  [[nodiscard]] bool Stalled(Clock::time_point now) const;
  // Notes a stall found now (once), keeping its line as it stands.
  bool CheckStall(Clock::time_point now);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  [[nodiscard]] int PollMilliseconds(Clock::time_point now) const;

  std::string service_;
  TraceMasker masker_;
  CurlPacing pacer_;
  int stallSeconds_ = 60;
  int connectSeconds_ = 30;
  Phase phase_ = Phase::Connecting;
  std::string command_;
  bool inAuthExchange_ = false;
  std::function<void()> checkpoint_;
  Clock::time_point checkpointAt_{};
  std::string stallLine_;  // the line of a stall found, as it stood then
  bool moved_ = false;     // a byte has moved in the transfer in hand
  Clock::time_point lastMoved_{};
};

// Runs the handle's transfer on `multi` (whose connection cache keeps a
// connection between transfers) until it ends, and gives its result;
// CURLE_OPERATION_TIMEDOUT (28) when no byte moved for the stall limit
// (the watch's StallLine() says where; an FTP data connection the server
// never opened counts so too), CURLE_ABORTED_BY_CALLBACK (42) when a stop
// is asked for (platform/stoprequest.h), before or during it: at once while
// libcurl waits in this loop, within a second while it waits inside (for
// the last reply of a transfer). A transfer given up is dropped with its
// connection.
CURLcode PerformWatched(CURLM* multi, CURL* handle, TransferWatch& watch);

}  // namespace tolvane::net
