#include "net/email.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "net/curlsupport.h"
#include "net/transferlimits.h"
#include "platform/settings.h"
#include "platform/timezone.h"

namespace tolvane {

char ZoneOffsetText[6] = "";

namespace {

// Header lines and body lines besides the body: Date, To, From, Cc,
// Message-ID, Subject, the blank line, and the empty slot that ends it all.
constexpr int kPayloadExtraSlots = 8;

bool HasLineBreak(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// One payload line: the text and its line feed, within the slot's limit;
// `what` names the line when it is refused.
bool AddLine(std::vector<std::string>& payload, std::string line, const std::string& what,
             std::string* refusal) {
  line += '\n';
  if (line.size() > kEmailMaxLineLength) {
    if (refusal != nullptr)
      *refusal = what + " is " + std::to_string(line.size()) +
                 " characters with its line feed, more than " + std::to_string(kEmailMaxLineLength);
    return false;
  }
  payload.push_back(std::move(line));
  return true;
}

}  // namespace

bool MailUrlUsable(const std::string& url, std::string& problem) {
  struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  };
  std::unique_ptr<CURLU, UrlDeleter> parsed{curl_url()};
  if (!parsed) {
    problem = "out of memory";
    return false;
  }
  // The flags libcurl itself reads a transfer's URL with.
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    problem = curl_url_strerror(code);
    return false;
  }
  char* scheme = nullptr;
  std::string schemeText;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) schemeText = scheme;
  curl_free(scheme);
  if (schemeText != "smtp" && schemeText != "smtps") {
    problem = "it is no smtp or smtps URL";
    return false;
  }
  return true;
}

void FormatZoneOffset(std::int32_t offsetMinutes, char (&text)[6]) {
  char sign = offsetMinutes >= 0 ? '+' : '-';
  std::int32_t magnitude = offsetMinutes >= 0 ? offsetMinutes : -offsetMinutes;
  // A zone beyond 99 hours does not exist; keep the text five characters.
  magnitude %= 100 * 60;
  std::snprintf(text, sizeof text, "%c%02d%02d", sign, static_cast<int>(magnitude / 60),
                static_cast<int>(magnitude % 60));
}

void ComputeZoneOffsetText() {
  TimeZoneReading zone = ReadTimeZone();
  FormatZoneOffset(-zone.differenceMinutes, ZoneOffsetText);
}

std::string EmailDateLine(std::time_t when, const char* zoneOffsetText) {
  // English names whatever the process's locale (a window toolkit may have
  // set one from the environment).
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  char line[64];
  std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d %s",
                days[local.tm_wday % 7], local.tm_mday, months[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                zoneOffsetText != nullptr ? zoneOffsetText : "");
  return line;
}

int BuildEmailPayload(const EmailRequest& request, const std::string& dateLine,
                      std::vector<std::string>& payload, std::string* refusal) {
  payload.clear();
  const EmailRequest& r = request;
  if (r.toAddr == nullptr || r.fromAddr == nullptr || r.subject == nullptr) {
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  if (r.lineCount < 0 || r.lineCount > kEmailMaxBodyLines) return CURLE_BAD_FUNCTION_ARGUMENT;
  for (int i = 0; i < r.lineCount; ++i)
    if (r.lines[static_cast<std::size_t>(i)] == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  // A line break inside a header field would let the text add header lines
  // of its own (or end the header early).
  const struct {
    const char* text;
    const char* name;
  } fields[] = {{r.toAddr, "To address"},
                {r.fromAddr, "From address"},
                {r.ccAddr, "Cc address"},
                {r.messageID, "Message-ID"},
                {r.subject, "Subject"}};
  for (const auto& field : fields) {
    if (HasLineBreak(field.text)) {
      if (refusal != nullptr) *refusal = std::string("the ") + field.name + " holds a line break";
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
  }

  const bool withCc = r.ccAddr != nullptr && *r.ccAddr != '\0';
  const bool withMessageId = r.messageID != nullptr;
  const std::size_t slots = static_cast<std::size_t>(r.lineCount) + kPayloadExtraSlots;
  bool ok = AddLine(payload, dateLine, "the Date line", refusal) &&
            AddLine(payload, std::string("To: ") + r.toAddr, "the To line", refusal) &&
            AddLine(payload, std::string("From: ") + r.fromAddr, "the From line", refusal);
  if (ok && withCc) ok = AddLine(payload, std::string("Cc: ") + r.ccAddr, "the Cc line", refusal);
  if (ok && withMessageId)
    ok =
        AddLine(payload, std::string("Message-ID: ") + r.messageID, "the Message-ID line", refusal);
  ok = ok && AddLine(payload, std::string("Subject: ") + r.subject, "the Subject line", refusal) &&
       AddLine(payload, "", "the empty line", refusal);
  for (int i = 0; ok && i < r.lineCount; ++i)
    ok = AddLine(payload, r.lines[static_cast<std::size_t>(i)],
                 "body line " + std::to_string(i + 1), refusal);
  if (!ok) {
    payload.clear();
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  // The slots left after the body are empty lines; the last one stays empty
  // and ends the message.
  while (payload.size() + 1 < slots) payload.emplace_back("\n");
  payload.emplace_back();
  return CURLE_OK;
}

std::size_t SupplyPayloadLine(char* buffer, std::size_t size, std::size_t count, void* cursor) {
  if (size == 0 || count == 0 || size * count < 1) return 0;
  auto* context = static_cast<upload_ctx*>(cursor);
  if (context == nullptr || context->payload == nullptr) return 0;
  const std::vector<std::string>& payload = *context->payload;
  if (context->lines_read >= payload.size()) return 0;
  // SMTP wants CRLF: every line feed goes on the wire as CR LF (a line's own
  // CR LF is kept as it is).
  const std::string& slot = payload[context->lines_read];
  std::string wire;
  wire.reserve(slot.size() + 2);
  for (std::size_t i = 0; i < slot.size(); ++i) {
    if (slot[i] == '\n' && (i == 0 || slot[i - 1] != '\r')) wire += '\r';
    wire += slot[i];
  }
  if (wire.empty()) return 0;
  std::size_t room = size * count;
  std::size_t left = wire.size() - context->offset;
  std::size_t handed = left < room ? left : room;
  std::memcpy(buffer, wire.data() + context->offset, handed);
  context->offset += handed;
  if (context->offset == wire.size()) {
    context->offset = 0;
    ++context->lines_read;
  }
  return handed;
}

namespace {

// The payload and the watch that must hear when it has all been handed over.
struct WatchedPayload {
  upload_ctx cursor;
  net::TransferWatch* watch = nullptr;
};

std::size_t SupplyWatchedPayload(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* payload = static_cast<WatchedPayload*>(data);
  std::size_t handed = SupplyPayloadLine(buffer, size, count, &payload->cursor);
  if (handed == 0) payload->watch->DataSent();
  return handed;
}

}  // namespace

int SendEmail(const EmailRequest& request, std::string* stallLine) {
  if (request.url == nullptr || request.userName == nullptr || request.password == nullptr)
    return CURLE_BAD_FUNCTION_ARGUMENT;
  if (ZoneOffsetText[0] == '\0') ComputeZoneOffsetText();
  std::vector<std::string> payload;
  std::string refusal;
  if (int refused = BuildEmailPayload(request, EmailDateLine(std::time(nullptr), ZoneOffsetText),
                                      payload, &refusal);
      refused != CURLE_OK) {
    // The log only says where to look: the reason must be here.
    if (!refusal.empty()) std::fprintf(stderr, "Tolvane: mail not sent: %s\n", refusal.c_str());
    return refused;
  }

  // Everything the handle points to is made before it and so outlives it:
  // its cleanup still sends QUIT and traces.
  net::TransferWatch watch("Mail");
  const net::TransferLimits limits = net::TransferLimitsFor({});
  watch.SetLimits(limits.stallSeconds, limits.connectSeconds);
  WatchedPayload watched;
  watched.cursor.payload = &payload;
  watched.watch = &watch;
  const bool withCc = request.ccAddr != nullptr && *request.ccAddr != '\0';
  net::StringList recipients{curl_slist_append(nullptr, request.toAddr)};
  if (!recipients) return CURLE_OUT_OF_MEMORY;
  if (withCc && curl_slist_append(recipients.get(), request.ccAddr) == nullptr)
    return CURLE_OUT_OF_MEMORY;

  net::EnsureCurlGlobalState();
  net::EasyHandle handle{curl_easy_init()};
  net::MultiHandle multi{curl_multi_init()};
  if (!handle || !multi) return CURLE_OUT_OF_MEMORY;
  CURL* h = handle.get();
  const std::string caFile = ProgramSettings().MailCaFile();

  curl_easy_setopt(h, CURLOPT_URL, request.url);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, request.userName);
  curl_easy_setopt(h, CURLOPT_PASSWORD, request.password);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, request.fromAddr);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, SupplyWatchedPayload);
  curl_easy_setopt(h, CURLOPT_READDATA, &watched);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  watch.Install(h);
  watch.ApplyLimits(h);

  CURLcode result = net::PerformWatched(multi.get(), h, watch);
  if (result != CURLE_OK)
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(result));
  if (result == CURLE_OPERATION_TIMEDOUT) {
    const std::string line = watch.StallLine();
    std::fprintf(stderr, "Tolvane: %s\n", line.c_str());
    if (stallLine != nullptr) *stallLine = line;
  }
  return result;
}

}  // namespace tolvane
