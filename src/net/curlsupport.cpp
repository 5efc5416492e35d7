#include "net/curlsupport.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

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

}  // namespace tolvane::net
