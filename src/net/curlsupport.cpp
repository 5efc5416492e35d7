#include "net/curlsupport.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/stoprequest.h"

namespace tolvane::net {

CURLcode EnsureCurlGlobalState() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

bool SplitServerText(std::string_view server, long defaultPort, std::string& host, long& port) {
  if (server.empty()) return false;
  for (char c : server) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']'))
      return false;
  }
  std::string_view rest;
  if (server.front() == '[') {
    std::size_t close = server.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = std::string(server.substr(0, close + 1));
    rest = server.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    std::size_t colon = server.find(':');
    host = std::string(server.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : server.substr(colon);
    if (host.empty() || host.find_first_of("[]") != std::string::npos) return false;
  }
  port = defaultPort;
  if (!rest.empty()) {
    std::string_view digits = rest.substr(1);
    if (digits.empty() || digits.size() > 5) return false;
    long value = 0;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
  }
  return true;
}

std::string EncodePathSegments(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size() * 3);
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[u >> 4];
      encoded += hex[u & 0x0F];
    }
  }
  return encoded;
}

namespace {

bool StartsWithWord(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
  return true;
}

}  // namespace

std::string TraceMasker::MaskClientLine(std::string_view line) {
  std::size_t textEnd = line.find_last_not_of("\r\n");
  textEnd = textEnd == std::string_view::npos ? 0 : textEnd + 1;
  std::string_view ending = line.substr(textEnd);
  line = line.substr(0, textEnd);
  std::string masked;
  if (StartsWithWord(line, "PASS ")) {
    masked = std::string(line.substr(0, 5)) + "****";
  } else if (StartsWithWord(line, "AUTH ")) {
    // "AUTH PLAIN <initial response>": the mechanism stays readable.
    std::size_t blank = line.find(' ', 5);
    masked = blank == std::string_view::npos ? std::string(line)
                                             : std::string(line.substr(0, blank)) + " ****";
    inAuthExchange_ = true;
  } else if (inAuthExchange_) {
    masked = "****";
  } else {
    masked = std::string(line);
  }
  return masked + std::string(ending);
}

std::string TraceMasker::Filter(curl_infotype type, std::string_view data) {
  std::string out;
  switch (type) {
    case CURLINFO_TEXT:
      out = "* " + std::string(data);
      break;
    case CURLINFO_HEADER_IN: {
      // Any reply but a 334 challenge ends the AUTH exchange.
      if (inAuthExchange_ && !(data.size() >= 3 && data.substr(0, 3) == "334"))
        inAuthExchange_ = false;
      out = "< " + std::string(data);
      break;
    }
    case CURLINFO_HEADER_OUT: {
      std::size_t start = 0;
      while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        end = end == std::string_view::npos ? data.size() : end + 1;
        out += "> " + MaskClientLine(data.substr(start, end - start));
        start = end;
      }
      break;
    }
    default:
      break;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

namespace {

int WriteTrace(CURL*, curl_infotype type, char* data, std::size_t size, void* context) {
  std::string text = static_cast<TraceMasker*>(context)->Filter(type, std::string_view(data, size));
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
  return 0;
}

}  // namespace

void TraceToStandardError(CURL* handle, TraceMasker& masker) {
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, WriteTrace);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &masker);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

namespace {

// The commands whose word may name a phase in a line. Anything else a
// client line starts with (the answers of an AUTH exchange above all) is
// not shown.
constexpr std::string_view kCommandWords[] = {
    "USER", "PASS", "ACCT",     "CWD",  "CDUP", "PWD",  "TYPE", "SIZE", "MDTM", "REST", "RETR",
    "STOR", "APPE", "LIST",     "MLSD", "NLST", "PORT", "EPRT", "PASV", "EPSV", "ABOR", "QUIT",
    "EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "RSET", "NOOP"};

std::string CommandWord(std::string_view line) {
  std::size_t end = line.find_first_of(" \r\n");
  std::string word(line.substr(0, end));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view known : kCommandWords)
    if (word == known) return word;
  return {};
}

int WriteWatchedTrace(CURL*, curl_infotype type, char* data, std::size_t size, void* context) {
  std::string text = static_cast<TransferWatch*>(context)->Observe(type, {data, size});
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
  return 0;
}

}  // namespace

void CurlPacing::Start(const BandwidthSchedule* schedule, TransferDirection direction) {
  pacer_.reset();
  if (schedule != nullptr && !schedule->Off()) pacer_.emplace(*schedule, direction);
  paused_ = false;
}

bool CurlPacing::Limited() {
  return pacer_ && pacer_->Rate(Clock::now()) > 0;
}

bool CurlPacing::Admit(std::size_t block) {
  if (!pacer_) return true;
  const Clock::time_point now = Clock::now();
  const Clock::time_point at = pacer_->NextAt(now);
  if (at > now) {
    paused_ = true;
    resumeAt_ = at;
    return false;
  }
  pacer_->Sent(block, now);
  return true;
}

void TransferWatch::Install(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, WriteWatchedTrace);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  // libcurl waits for the last reply of a transfer inside its own loop,
  // calling this once a second: the stop and the stall limit hold there too.
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  // Time limits without signals: this process has more than one thread.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

void TransferWatch::SetLimits(int stallSeconds, int connectSeconds) {
  stallSeconds_ = std::max(stallSeconds, 1);
  connectSeconds_ = std::max(connectSeconds, 1);
}

void TransferWatch::ApplyLimits(CURL* handle) const {
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectSeconds_));
  // libcurl's own limits only back the watch up: one of them that fires
  // first ends with a QUIT that waits for a reply once more.
  constexpr long kBackup = 5;
  curl_easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(stallSeconds_) + kBackup);
  curl_easy_setopt(handle, CURLOPT_ACCEPTTIMEOUT_MS,
                   (static_cast<long>(stallSeconds_) + kBackup) * 1000L);
}

void TransferWatch::DataSent() {
  phase_ = Phase::Reply;
}

bool TransferWatch::CheckStall(Clock::time_point now) {
  if (!Stalled(now)) return false;
  if (stallLine_.empty()) stallLine_ = StallLine();
  return true;
}

int TransferWatch::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A transfer once given up stays so: its QUIT waits for no reply.
  auto* watch = static_cast<TransferWatch*>(self);
  return StopRequested() || !watch->stallLine_.empty() || watch->CheckStall(Clock::now()) ? 1 : 0;
}

std::string TransferWatch::Observe(curl_infotype type, std::string_view data) {
  switch (type) {
    case CURLINFO_HEADER_OUT: {
      // The answers to an AUTH exchange's challenges stay under AUTH.
      if (std::string word = CommandWord(data); !word.empty() && !inAuthExchange_) {
        command_ = word;
        inAuthExchange_ = word == "AUTH";
      }
      phase_ = Phase::Reply;
      break;
    }
    case CURLINFO_HEADER_IN: {
      // "150 ..." says the data comes next; "250-..." is not the reply's end.
      std::string_view line = data.substr(0, data.find_first_of("\r\n"));
      if (!line.starts_with("334")) inAuthExchange_ = false;
      if (line.size() >= 3 && line[0] == '1')
        phase_ = Phase::AwaitingData;
      else if (line.size() < 4 || line[3] != '-')
        phase_ = Phase::AfterReply;
      break;
    }
    case CURLINFO_DATA_IN:
      phase_ = Phase::Receiving;
      break;
    case CURLINFO_DATA_OUT:
      phase_ = Phase::Sending;
      break;
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
      // TLS records carry the phase's bytes; they move, the phase stays.
      if (phase_ == Phase::Connecting) phase_ = Phase::AfterReply;
      break;
    default:
      return masker_.Filter(type, data);
  }
  moved_ = true;
  lastMoved_ = Clock::now();
  return masker_.Filter(type, data);
}

std::string TransferWatch::StallLine() const {
  if (!stallLine_.empty()) return stallLine_;
  if (phase_ == Phase::Connecting)
    return service_ + ": no connection within " + std::to_string(connectSeconds_) + " s";
  const std::string what = command_.empty() ? "the greeting" : command_;
  std::string where;
  switch (phase_) {
    case Phase::Reply:
      where = "waiting for the reply to " + what;
      break;
    case Phase::AwaitingData:
      where = "waiting for the data of " + what;
      break;
    case Phase::Receiving:
      where = "receiving the data of " + what;
      break;
    case Phase::Sending:
      where = "sending the data of " + what;
      break;
    default:
      where = "after the reply to " + what;
      break;
  }
  return service_ + " stalled: no byte moved for " + std::to_string(stallSeconds_) + " s " + where;
}

void TransferWatch::Begin() {
  pacer_.Resumed();
  stallLine_.clear();
  moved_ = false;
  lastMoved_ = Clock::now();
  checkpointAt_ = lastMoved_ + std::chrono::seconds(1);
}

bool TransferWatch::Stalled(Clock::time_point now) const {
  // Until the first byte the connect limit (libcurl's) is the one that
  // holds; a pause of the pace's own is no stall.
  return moved_ && !pacer_.Paused() && now - lastMoved_ >= std::chrono::seconds(stallSeconds_);
}

int TransferWatch::PollMilliseconds(Clock::time_point now) const {
  constexpr long long kLongest = 1000;
  auto until = [&](Clock::time_point when) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1);
  };
  long long wait = kLongest;
  if (pacer_.Paused())
    wait = std::min(wait, until(pacer_.ResumeAt()));
  else if (moved_)
    wait = std::min(wait, until(lastMoved_ + std::chrono::seconds(stallSeconds_)));
  return static_cast<int>(std::clamp<long long>(wait, 1, kLongest));
}

CURLcode PerformWatched(CURLM* multi, CURL* handle, TransferWatch& watch) {
  if (StopRequested()) return CURLE_ABORTED_BY_CALLBACK;
  watch.Begin();
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    auto now = TransferWatch::Clock::now();
    if (watch.pacer_.Paused() && now >= watch.pacer_.ResumeAt()) {
      // The wait was the pace's: the clock of the stall limit starts anew.
      watch.pacer_.Resumed();
      watch.lastMoved_ = now;
      curl_easy_pause(handle, CURLPAUSE_CONT);
      continue;
    }
    // Leaving the handle out mid-transfer drops its connection.
    if (StopRequested()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (watch.CheckStall(now)) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (watch.checkpoint_ && now >= watch.checkpointAt_) {
      watch.checkpoint_();
      watch.checkpointAt_ = now + std::chrono::seconds(1);
    }
    curl_waitfd stop{StopDescriptor(), CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(multi, &stop, stop.fd >= 0 ? 1u : 0u, watch.PollMilliseconds(now),
                        nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  watch.pacer_.Resumed();
  if (watch.checkpoint_) watch.checkpoint_();
  // A data connection the server never opened stalled as well; the
  // progress callback ends a stalled wait inside libcurl with 42.
  if (result == CURLE_FTP_ACCEPT_TIMEOUT) result = CURLE_OPERATION_TIMEDOUT;
  if (result == CURLE_ABORTED_BY_CALLBACK && !StopRequested() && !watch.stallLine_.empty())
    result = CURLE_OPERATION_TIMEDOUT;
  // libcurl may keep a connection given up inside its own wait, and would
  // say QUIT on it later and wait for the reply, heeding neither a stop nor
  // the stall limit: shut down, it answers at once.
  if (result == CURLE_OPERATION_TIMEDOUT || result == CURLE_ABORTED_BY_CALLBACK) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD)
      shutdown(socket, SHUT_RDWR);
  }
  curl_multi_remove_handle(multi, handle);
  return result;
}

}  // namespace tolvane::net
