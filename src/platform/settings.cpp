/*
 * Parses the settings file into a table and answers each query from the environment first, then
 * the table, then a fallback. Reading does not stop at bad input: a malformed line, or a file that
 * exists but cannot be opened, becomes an entry in the problem list. ProgramSettings reads once
 * for the process and prints those problems to stderr. The named getters all go through Value and
 * differ only in the key and the fallback they hand it.
 */
#include "platform/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "platform/executablepath.h"
#include "platform/regularfile.h"
#include "platform/stationfolder.h"

namespace tolvane {
namespace {

// The result is a view into the caller's text, so that text must outlive it. Trimming '\r' lets
// files with CRLF line ends read the same.
std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string EnvironmentName(std::string_view key) {
  std::string name = "TOLVANE_";
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // "known_hosts" becomes "TOLVANE_KNOWN_HOSTS".
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
  // tested. The entry's strings lie in `buffer`; returning a std::string copies the path out
  // before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return {};
}

}  // namespace

Settings Settings::ReadFile(const std::filesystem::path& file) {
  Settings settings;
  // Read through a descriptor that never waits: a named pipe in place of
  // the file would hold the start-up for good.
  OpenFile opened;
  if (int error = opened.Open(file.string())) {
    if (error != ENOENT)
      settings.problems_.push_back(file.string() + ": " + OpenFailureText(error) + "; ignored");
    return settings;
  }
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(opened.fd(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  std::istringstream in(content);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string_view text = Trim(line);
    // '#' counts only as the first character after blanks; further along a line it belongs to the
    // value.
    if (text.empty() || text.front() == '#') continue;
    // Only the first '=' splits the line, so "a = b=c" gives key "a" and value "b=c".
    std::size_t equals = text.find('=');
    std::string_view key = equals == std::string_view::npos ? text : Trim(text.substr(0, equals));
    if (equals == std::string_view::npos || key.empty()) {
      settings.problems_.push_back(file.string() + ":" + std::to_string(number) +
                                   ": not a \"key = value\" line");
      continue;
    }
    // A repeated key keeps its last value. "key =" stores an empty value, which Value still
    // prefers to the fallback.
    settings.values_[std::string(key)] = std::string(Trim(text.substr(equals + 1)));
  }
  return settings;
}

std::string Settings::Value(std::string_view key, std::string_view fallback) const {
  // A variable that is set but empty still wins, which lets the environment blank out a value from
  // the file.
  if (const char* value = std::getenv(EnvironmentName(key).c_str()); value != nullptr) return value;
  if (auto found = values_.find(key); found != values_.end()) return found->second;
  return std::string(fallback);
}

std::string Settings::KnownHostsFile() const {
  std::string home = HomeDirectory();
  return Value(kSettingKnownHosts, home.empty() ? std::string() : home + "/.ssh/known_hosts");
}

std::string Settings::SshIdentityFile() const {
  return Value(kSettingSshIdentity);
}

std::string Settings::SshAskpassProgram() const {
  std::filesystem::path directory = ExecutableDirectory();
  if (directory.empty()) return Value(kSettingSshAskpass);
  // Beside the executable (a build tree, a station folder, tolvane-window's
  // own folder), else where an installation keeps Tolvane's own programs.
  std::filesystem::path beside = directory / kAskpassProgramName;
  std::filesystem::path installed =
      (directory / TOLVANE_HELPER_INSTALLED_FOLDER / kAskpassProgramName).lexically_normal();
  std::error_code ignored;
  // The installed path is chosen only when it exists and the one beside does not; with neither
  // present the default stays beside the executable. The error_code overloads make a failed check
  // count as absent instead of throwing.
  bool useInstalled = !std::filesystem::exists(beside, ignored) &&
                      std::filesystem::exists(installed, ignored);
  return Value(kSettingSshAskpass, (useInstalled ? installed : beside).string());
}

std::string Settings::MailCaFile() const {
  return Value(kSettingMailCaFile);
}

std::string Settings::TestMailCcAddress() const {
  return Value(kSettingTestMailCc);
}

const Settings& ProgramSettings() {
  static const Settings settings = [] {
    // The folder is asked for on the first call only, so SetStationFolder must run before it; a
    // later change does not reload the settings.
    std::filesystem::path directory = StationDirectory();
    Settings read = Settings::ReadFile(directory / kSettingsFileName);
    for (const std::string& problem : read.Problems())
      std::fprintf(stderr, "Tolvane: settings ignored: %s\n", problem.c_str());
    return read;
  }();
  return settings;
}

}  // namespace tolvane
