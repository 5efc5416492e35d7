/*
 * Cuts the raw listing text at each LF in one pass and hands each line to the MLSD or the LIST
 * parser, as the caller chose. A line the parser refuses is dropped without ending the pass. The
 * parsers keep no state between lines, so an odd line does not affect the next.
 */
#include "net/ftplisting.h"

#include <cctype>

namespace tolvane {
namespace {

// One line of an MLSD listing: "type=dir;size=0;modify=...; name".
bool ParseMlsdLine(std::string_view line, FtpEntry& entry) {
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string facts(line.substr(0, blank));
  // Only the facts are lowered, so "Type=Dir;" matches too while the name keeps its case.
  for (char& c : facts) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  entry.name = std::string(line.substr(blank + 1));
  if (facts.find("type=cdir;") != std::string::npos ||
      facts.find("type=pdir;") != std::string::npos)
    return false;
  entry.isDirectory =
      facts.find("type=dir;") != std::string::npos || facts.rfind("type=dir", 0) == 0;
  return true;
}

// One line of a LIST listing, Unix ("drwxr-xr-x 2 u g 4096 Jan 1 00:00 name")
// or DOS ("01-01-24  10:00AM  <DIR>  name") form.
bool ParseListLine(std::string_view line, FtpEntry& entry) {
  if (line.empty() || line.rfind("total ", 0) == 0) return false;
  auto skipField = [&](std::size_t at) {
    while (at < line.size() && line[at] != ' ') ++at;
    while (at < line.size() && line[at] == ' ') ++at;
    return at;
  };
  std::size_t at = 0;
  if (std::isdigit(static_cast<unsigned char>(line[0]))) {
    at = skipField(skipField(0));  // date, time
    entry.isDirectory = line.substr(at, 5) == "<DIR>";
    at = skipField(at);  // <DIR> or size
  } else {
    entry.isDirectory = line[0] == 'd';
    // Eight fields precede the name, from the mode to the time; stopping there keeps blanks inside
    // the name.
    for (int field = 0; field < 8; ++field) at = skipField(at);
  }
  if (at >= line.size()) return false;
  entry.name = std::string(line.substr(at));
  // A link's "a -> b" becomes "a"; without an arrow find gives npos and the name stays whole.
  if (line[0] == 'l') entry.name = entry.name.substr(0, entry.name.find(" -> "));
  return true;
}

}  // namespace

std::vector<FtpEntry> ParseFtpListing(std::string_view listing, bool machineListing) {
  std::vector<FtpEntry> entries;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Without a final LF this lands one past the size, which ends the loop.
    start = end + 1;
    FtpEntry entry;
    bool parsed = machineListing ? ParseMlsdLine(line, entry) : ParseListLine(line, entry);
    if (!parsed || entry.name == "." || entry.name == ".." || entry.name.empty()) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tolvane
