// What the SFTP, mail and FTP code share on top of libcurl: the handle
// owners, the server text and URL path pieces, and the verbose trace that
// goes to standard error with every secret masked.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace tolvane::net {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using StringList = std::unique_ptr<curl_slist, ListDeleter>;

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

}  // namespace tolvane::net
