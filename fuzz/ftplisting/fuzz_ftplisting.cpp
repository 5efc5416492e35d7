// Feeds arbitrary bytes to the FTP client's listing reader, as an MLSD
// listing and as a LIST listing (Unix and DOS forms), as a hostile server
// could send them. Every entry it gives must have a name that stands in
// the listing, on one line, and that is neither "." nor "..".
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "net/ftplisting.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view listing(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (char c : listing) lines += c == '\n';
  for (bool machine : {true, false}) {
    std::vector<tolvane::FtpEntry> entries = tolvane::ParseFtpListing(listing, machine);
    if (entries.size() > lines) __builtin_trap();
    for (const tolvane::FtpEntry& entry : entries) {
      if (entry.name.empty() || entry.name == "." || entry.name == "..") __builtin_trap();
      if (entry.name.find('\n') != std::string::npos) __builtin_trap();
      if (listing.find(entry.name) == std::string_view::npos) __builtin_trap();
    }
  }
  return 0;
}
