// SMTP mail: one short plain-text message through the mail node's server,
// on libcurl, TLS required and verified, host name included: STARTTLS on
// an smtp URL, TLS from the first byte on an smtps URL. The library's trace
// of the dialogue goes to standard error with the AUTH exchange masked. The
// station's stall and connect limits hold (net/transferlimits.h), and a
// stop asked for ends the dialogue at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tolvane {

inline constexpr int kEmailMaxBodyLines = 10;
// Every payload line, its line feed included, holds at most this many
// characters (a slot of 100 bytes with its terminator).
inline constexpr std::size_t kEmailMaxLineLength = 99;
// The longest message identifier whose line ("Message-ID: " and its line
// feed) still fits.
inline constexpr std::size_t kEmailMaxMessageIdLength =
    kEmailMaxLineLength - 1 - (sizeof "Message-ID: " - 1);

// One mail, filled by the caller; the texts are the caller's and outlive the
// call. ccAddr may be null or empty (no Cc); messageID may be null (no
// Message-ID line) and is used as given, without added angle brackets.
struct EmailRequest {
  const char* url = nullptr;  // the mail node's URL, MailServerUrl()
  const char* userName = nullptr;
  const char* password = nullptr;
  const char* toAddr = nullptr;
  const char* fromAddr = nullptr;
  const char* ccAddr = nullptr;
  const char* messageID = nullptr;
  const char* subject = nullptr;
  std::int32_t lineCount = 0;  // 0 to kEmailMaxBodyLines
  std::array<const char*, kEmailMaxBodyLines> lines{};
};

// Sends the mail. Returns 0 when the server accepted it, else the libcurl
// code; on a failed transfer writes "curl_easy_perform() failed: %s\n" to
// standard error. Refused before anything is sent, with
// CURLE_BAD_FUNCTION_ARGUMENT (43): a required text that is null, a
// lineCount outside 0..10, a header field holding a carriage return or a
// line feed, or a line longer than kEmailMaxLineLength with its line feed;
// the last two write one line naming the field and the reason to standard
// error ("Tolvane: mail not sent: ..."). When no handle can be made the
// result is CURLE_OUT_OF_MEMORY. A server that stops answering fails the
// mail with 28 once nothing has moved for the stall limit (a connection not
// up within the connect limit too): then `stallLine`, when given, gets the
// line that says where it stood, which also goes to standard error. A stop
// asked for (platform/stoprequest.h) ends it with 42.
int SendEmail(const EmailRequest& request, std::string* stallLine = nullptr);

// Whether a mail node's URL is one SendEmail can use, read as libcurl reads
// it: an smtp or smtps URL with a host. False, with libcurl's reason (or
// ours) in `problem`, for one that would fail every mail.
bool MailUrlUsable(const std::string& url, std::string& problem);

// The payload lines of a request as the message holds them, each ending in
// a line feed except the empty last one that ends the message (the form the
// library is fed, before line feeds become CRLF on the wire). Returns 0, or
// CURLE_BAD_FUNCTION_ARGUMENT as SendEmail does, with the reason in
// `refusal` when a line was too long or a field held a line break. dateLine
// is the Date line without its line feed.
int BuildEmailPayload(const EmailRequest& request, const std::string& dateLine,
                      std::vector<std::string>& payload, std::string* refusal = nullptr);

// "Date: Tue, 05 Mar 2013 14:07:09 -0500" for the given moment (local time,
// English names) and the zone text.
std::string EmailDateLine(std::time_t when, const char* zoneOffsetText);

// The payload cursor: lines handed over so far, and the offset inside the
// current line when the library offered less room than a line needs.
struct upload_ctx {
  std::size_t lines_read = 0;
  std::size_t offset = 0;
  const std::vector<std::string>* payload = nullptr;
};

// The library's read callback: hands over the next line, its line feed as
// CRLF; 0 at the empty last line, which ends the message.
std::size_t SupplyPayloadLine(char* buffer, std::size_t size, std::size_t count, void* cursor);

// The zone of the Date header: sign, two digits of hours, two of minutes
// ("-0500", "+0530"). Written by ComputeZoneOffsetText, which start-up calls
// once; SendEmail computes it when nobody has.
extern char ZoneOffsetText[6];
void ComputeZoneOffsetText();

// The zone text for an offset of local time from UTC in minutes (east
// positive): FormatZoneOffset(-300, text) gives "-0500".
void FormatZoneOffset(std::int32_t offsetMinutes, char (&text)[6]);

}  // namespace tolvane
