/*
 * Turns settings text into the time, retry and bandwidth limits of a transfer. TransferLimitsFor
 * passes the process's settings to ReadTransferLimits, which reads the whole numbers through
 * ReadBounded and hands the bandwidth text to BandwidthSchedule::Parse. Parse leaves the entries
 * sorted by minute, and At relies on that order to find the one in force. A value that cannot be
 * read does not stop the reading: it adds a line to the problem list and its default stays.
 */
#include "net/transferlimits.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/settings.h"

namespace tolvane::net {
namespace {

constexpr int kMinutesPerDay = 24 * 60;

std::string Lower(std::string_view text) {
  std::string lower(text);
  // std::tolower is defined only for EOF and unsigned char values, so a byte above 127 has to be
  // converted first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// One way's bytes per second: "off", or a number with an optional suffix.
bool ParseRate(std::string_view text, std::int64_t& rate) {
  if (text.empty()) return false;
  if (Lower(text) == "off") {
    rate = 0;
    return true;
  }
  std::string number(text);
  double scale = 1;
  // Scale 0 marks a last character that is no suffix: it stays in the number, which then counts
  // plain bytes. "1.5M" becomes "1.5" times 1048576, or 1572864.
  switch (number.back()) {
    case 'b': case 'B': scale = 1; break;
    case 'k': case 'K': scale = 1024.0; break;
    case 'm': case 'M': scale = 1024.0 * 1024; break;
    case 'g': case 'G': scale = 1024.0 * 1024 * 1024; break;
    default: scale = 0;
  }
  if (scale != 0) number.pop_back();
  if (scale == 0) scale = 1;
  // strtod would also take leading blanks, a sign, "inf" or "nan"; asking for a digit or a point
  // first keeps them out. A bare "k" fails too, as nothing is left of it.
  if (number.empty() || !(std::isdigit(static_cast<unsigned char>(number.front())) ||
                          number.front() == '.'))
    return false;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(number.c_str(), &end);
  // A lone "." converts nothing, so `end` still points at it and the text is refused, as is "12x",
  // where `end` stops at the x.
  if (errno != 0 || *end != '\0' || !std::isfinite(value)) return false;
  double bytes = value * scale;
  // At least a byte a second, and no more than the counters hold.
  if (bytes < 1 || bytes > 1e15) return false;
  // The fraction is cut off, so 1.7 gives 1. The lower bound keeps the result from being 0, which
  // would mean no limit; only "off" gives that.
  rate = static_cast<std::int64_t>(bytes);
  return true;
}

// "RATE" or "UP:DOWN".
bool ParseBandwidth(std::string_view text, Bandwidth& bandwidth) {
  // On failure `upload` may already be set, as with "1M:x", so callers must drop the bandwidth
  // when this returns false.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return ParseRate(text, bandwidth.upload) && ParseRate(text, bandwidth.download);
  return ParseRate(text.substr(0, colon), bandwidth.upload) &&
         ParseRate(text.substr(colon + 1), bandwidth.download);
}

// "HH:MM" as minutes of the day.
bool ParseTimeOfDay(std::string_view text, int& minute) {
  // The fixed length makes the indexes below valid and refuses "8:00".
  if (text.size() != 5 || text[2] != ':') return false;
  for (std::size_t i : {0u, 1u, 3u, 4u})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  int hours = (text[0] - '0') * 10 + (text[1] - '0');
  int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return false;
  // "08:30" gives 8 * 60 + 30 = 510.
  minute = hours * 60 + minutes;
  return true;
}

// A whole number of seconds or retries within its bounds; else the default
// stays and a problem is noted.
int ReadBounded(const Settings& settings, std::string_view key, int fallback, int lowest,
                int highest, std::vector<std::string>& problems) {
  std::string text = settings.Value(key);
  // An empty value counts as not set: the default applies and no problem is noted.
  if (text.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  // Refuses a number too large for long, a text without digits and trailing characters as in
  // "60s". The bounds are checked while the value is still a long, so the cast to int below cannot
  // change it.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < lowest || value > highest) {
    problems.push_back(std::string(key) + " = " + text + ": not a whole number from " +
                       std::to_string(lowest) + " to " + std::to_string(highest) + "; " +
                       std::to_string(fallback) + " applies");
    return fallback;
  }
  return static_cast<int>(value);
}

}  // namespace

// `schedule` is changed only on success; a text refused halfway leaves its earlier entries as they
// were.
bool BandwidthSchedule::Parse(std::string_view text, BandwidthSchedule& schedule,
                              std::string& problem) {
  std::vector<Entry> entries;
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // The last word has no blank after it: find_first_of then gives npos, which min turns into the
    // text's length.
    std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  if (words.empty()) {
    schedule.entries_.clear();
    return true;
  }
  // A single word with a comma, such as "08:00,256k", is a timetable of one entry, which At gives
  // at every minute of the day.
  if (words.size() == 1 && words[0].find(',') == std::string_view::npos) {
    Bandwidth bandwidth;
    if (!ParseBandwidth(words[0], bandwidth)) {
      problem = "\"" + std::string(words[0]) +
                "\" is no bandwidth (bytes per second with k, M or G, UP:DOWN, or off)";
      return false;
    }
    schedule.entries_.clear();
    // No limit in either direction is stored as no entry at all; anything else is one entry from
    // midnight.
    if (!(bandwidth == Bandwidth{})) schedule.entries_.push_back({0, bandwidth});
    return true;
  }
  for (std::string_view word : words) {
    std::size_t comma = word.find(',');
    Entry entry{};
    if (comma == std::string_view::npos || !ParseTimeOfDay(word.substr(0, comma), entry.minute) ||
        !ParseBandwidth(word.substr(comma + 1), entry.bandwidth)) {
      problem = "\"" + std::string(word) + "\" is no timetable entry HH:MM,BANDWIDTH";
      return false;
    }
    // Two entries for one minute would have no defined order after the sort, so which of them
    // applied would be left to chance.
    for (const Entry& earlier : entries)
      if (earlier.minute == entry.minute) {
        problem = "the timetable names " + std::string(word.substr(0, comma)) + " twice";
        return false;
      }
    entries.push_back(entry);
  }
  // Entries may be written in any order, but At stops at the first one that lies later and so
  // needs ascending minutes.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.minute < b.minute; });
  schedule.entries_ = std::move(entries);
  return true;
}

Bandwidth BandwidthSchedule::At(int minuteOfDay) const {
  if (entries_.empty()) return {};
  // Brings any minute into 0 to 1439; the second step is needed because % keeps the sign: -1
  // becomes 1439, and 1440 becomes 0.
  minuteOfDay = ((minuteOfDay % kMinutesPerDay) + kMinutesPerDay) % kMinutesPerDay;
  // The last entry that has begun today, else the day's last (from yesterday).
  Bandwidth inForce = entries_.back().bandwidth;
  // With "08:00,256k 18:00,off", minute 420 stops at 480 at once and keeps yesterday's "off";
  // minute 540 takes 256k and stops at 1080.
  for (const Entry& entry : entries_) {
    if (entry.minute > minuteOfDay) break;
    inForce = entry.bandwidth;
  }
  return inForce;
}

Bandwidth BandwidthSchedule::At(std::time_t when) const {
  if (entries_.empty()) return {};
  std::tm local{};
  // A time that cannot be converted to local time gets the day's earliest entry.
  if (localtime_r(&when, &local) == nullptr) return entries_.front().bandwidth;
  return At(local.tm_hour * 60 + local.tm_min);
}

// True for an empty schedule, and also for a timetable whose entries are all "off", which Parse
// does keep.
bool BandwidthSchedule::Off() const {
  for (const Entry& entry : entries_)
    if (!(entry.bandwidth == Bandwidth{})) return false;
  return true;
}

TransferLimits ReadTransferLimits(const Settings& settings, std::string_view nodeName,
                                  std::vector<std::string>& problems) {
  TransferLimits limits;
  limits.stallSeconds =
      ReadBounded(settings, kSettingTransferStall, kDefaultStallSeconds, 1, 86400, problems);
  limits.connectSeconds =
      ReadBounded(settings, kSettingTransferConnect, kDefaultConnectSeconds, 1, 3600, problems);
  limits.retries =
      ReadBounded(settings, kSettingTransferRetries, kDefaultTransferRetries, 0, 100, problems);

  // The node's own line first, else the station's.
  std::string key = std::string(kSettingBandwidthLimit);
  std::string text;
  // An empty node line counts as none, but "off" is a text of its own, so a node can lift the
  // station's limit.
  if (!nodeName.empty()) {
    std::string nodeKey = key + "." + std::string(nodeName);
    text = settings.Value(nodeKey);
    // `key` follows the text chosen, so that a problem names the line it came from.
    if (!text.empty()) key = nodeKey;
  }
  if (text.empty()) text = settings.Value(kSettingBandwidthLimit);
  std::string problem;
  // An unreadable node line does not fall back to the station's: the schedule stays empty, which
  // is no limit.
  if (!BandwidthSchedule::Parse(text, limits.bandwidth, problem))
    problems.push_back(key + ": " + problem + "; no limit applies");
  return limits;
}

TransferLimits TransferLimitsFor(std::string_view nodeName) {
  std::vector<std::string> problems;
  TransferLimits limits = ReadTransferLimits(ProgramSettings(), nodeName, problems);
  for (const std::string& problem : problems)
    std::fprintf(stderr, "Tolvane: setting ignored: %s\n", problem.c_str());
  return limits;
}

}  // namespace tolvane::net
