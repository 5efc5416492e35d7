/*
 * Keeps resume entries in a text file that is rewritten whole when something changes. Save and
 * Remove both go through Change, which locks the folder, reads the entries, drops the given key's
 * and the expired ones, adds the replacement and renames a new file over the old. Find takes no
 * lock, since the rename shows it either the old journal or the new one. PartialIsOurs touches no
 * file and only compares stamps.
 */
#include "net/resumejournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "net/downloadfile.h"
#include "platform/stationfolder.h"
#include "platform/temporaryfiles.h"

namespace tolvane::net {
namespace {

// The leading '#' makes ReadJournalText skip this line; the number in it is not checked.
constexpr const char* kHeader = "# Tolvane resume journal 1";
constexpr std::int64_t kEntryLifetime = 7 * 24 * 3600;

// The backslash is doubled too, so that a backslash followed by a t in a name does not read back
// as a tab.
std::string Escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

bool Unescape(std::string_view text, std::string& plain) {
  plain.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      plain += text[i];
      continue;
    }
    // A backslash at the very end makes the text unreadable, as does one before an unknown letter.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        plain += '\\';
        break;
      case 't':
        plain += '\t';
        break;
      case 'n':
        plain += '\n';
        break;
      case 'r':
        plain += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

bool Number(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  std::string digits(text);
  char* end = nullptr;
  // strtoll reports overflow through errno and never clears it, so it is zeroed first; `end` short
  // of the terminator means trailing text, as in 12x.
  errno = 0;
  long long read = std::strtoll(digits.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = read;
  return true;
}

// Removes an expired download's partial file, when it is one.
void RemovePartial(const ResumeEntry& entry) {
  // An upload's partial copy is not on this disk, and the name check keeps a journal line from
  // naming some other file for deletion.
  if (entry.key.direction != TransferDirection::Download || !IsPartialName(entry.partialName))
    return;
  std::filesystem::path partial =
      std::filesystem::path(entry.key.localPath).parent_path() / entry.partialName;
  struct stat info {};
  // lstat does not follow a symbolic link, so a link under the partial's name is left alone.
  if (lstat(partial.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid())
    unlink(partial.c_str());
}

// The lock of the journal's folder, held for one change.
class FolderLock {
 public:
  // The folder is locked and not the journal, because each rename puts a new file under the
  // journal's name, and a lock on the old file would not hold off a writer that opens the new one.
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string ReadFile(const std::filesystem::path& file) {
  std::string text;
  if (std::FILE* in = std::fopen(file.c_str(), "rb")) {
    char buffer[8192];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
    std::fclose(in);
  }
  return text;
}

}  // namespace

// With a source of 1000 bytes and a partial last seen at 400, a partial of 600 bytes that is no
// older passes, while 399 or 1001 bytes fail.
bool PartialIsOurs(const ResumeEntry& entry, const FileStamp& sourceNow,
                   const FileStamp& partialNow) {
  return entry.source.size >= 0 && sourceNow == entry.source && partialNow.size >= 0 &&
         partialNow.size >= entry.partial.size && partialNow.size <= entry.source.size &&
         partialNow.modified >= entry.partial.modified;
}

// The field order here must match the indexes ReadJournalText uses.
std::string WriteJournalText(const std::vector<ResumeEntry>& entries) {
  std::ostringstream text;
  text << kHeader << "\n";
  for (const ResumeEntry& e : entries) {
    text << (e.key.direction == TransferDirection::Upload ? "up" : "down") << '\t'
         << Escape(e.key.node) << '\t' << Escape(e.key.localPath) << '\t'
         << Escape(e.key.remotePath) << '\t' << e.source.size << '\t' << e.source.modified << '\t'
         << e.partial.size << '\t' << e.partial.modified << '\t' << Escape(e.partialName) << '\t'
         << e.written << '\n';
  }
  return text.str();
}

std::vector<ResumeEntry> ReadJournalText(const std::string& text) {
  std::vector<ResumeEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    // The text after the last tab is a field too, so a valid line has exactly nine tabs. The views
    // point into `line`, which must stay unchanged until they are decoded.
    for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    fields.push_back(rest);
    if (fields.size() != 10 || (fields[0] != "up" && fields[0] != "down")) continue;
    ResumeEntry e;
    e.key.direction = fields[0] == "up" ? TransferDirection::Upload : TransferDirection::Download;
    // One bad field drops only its own line; the next rewrite by Change then leaves it out of the
    // file as well.
    if (!Unescape(fields[1], e.key.node) || !Unescape(fields[2], e.key.localPath) ||
        !Unescape(fields[3], e.key.remotePath) || !Number(fields[4], e.source.size) ||
        !Number(fields[5], e.source.modified) || !Number(fields[6], e.partial.size) ||
        !Number(fields[7], e.partial.modified) || !Unescape(fields[8], e.partialName) ||
        !Number(fields[9], e.written))
      continue;
    entries.push_back(std::move(e));
  }
  return entries;
}

ResumeJournal ResumeJournal::OfStation() {
  return ResumeJournal(StationDirectory() / kResumeJournalName);
}

std::optional<ResumeEntry> ResumeJournal::Find(const ResumeKey& key) const {
  for (ResumeEntry& entry : ReadJournalText(ReadFile(file_)))
    if (entry.key == key) return std::move(entry);
  return std::nullopt;
}

bool ResumeJournal::Save(ResumeEntry entry) {
  // Stamping here restarts the entry's week, whatever `written` the caller passed.
  entry.written = static_cast<std::int64_t>(std::time(nullptr));
  return Change(entry.key, &entry);
}

bool ResumeJournal::Remove(const ResumeKey& key) {
  return Change(key, nullptr);
}

bool ResumeJournal::Change(const ResumeKey& key, const ResumeEntry* replacement) {
  const std::filesystem::path folder = file_.parent_path();
  FolderLock lock(folder);
  const std::string directory = folder.empty() ? std::string() : folder.string() + "/";
  // A journal half written by a killed Tolvane lies under a temporary name;
  // the folder is looked through once a run.
  static bool swept = false;
  if (!swept) RemoveDeadTemporaries(directory);
  swept = true;
  std::vector<ResumeEntry> kept;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  bool changed = replacement != nullptr;
  for (ResumeEntry& entry : ReadJournalText(ReadFile(file_))) {
    // Every entry with this key is dropped, so duplicates collapse into the one appended below.
    if (entry.key == key) {
      changed = true;
      continue;
    }
    // A transfer not tried again for a week will not be: its partial
    // file would lie there for ever.
    if (now - entry.written > kEntryLifetime) {
      RemovePartial(entry);
      changed = true;
      continue;
    }
    kept.push_back(std::move(entry));
  }
  if (!changed) return true;
  if (replacement != nullptr) kept.push_back(*replacement);

  std::string path;
  int fd = -1;
  // The temporary file lies in the journal's own folder so that the rename stays within one file
  // system and replaces the journal in one step.
  bool ok = lock.Held() && CreateTemporaryFile(directory, 0600, path, fd) == 0;
  if (ok) {
    const std::string text = WriteJournalText(kept);
    ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that the descriptor is released after a failed write too. A short
    // write or a failed close prevents the rename, and the old journal stays.
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(path.c_str(), file_.c_str()) == 0;
    if (!ok) unlink(path.c_str());
  }
  if (!ok) {
    static bool told = false;
    if (!told)
      std::fprintf(stderr, "Tolvane: the resume journal %s cannot be written: %s\n", file_.c_str(),
                   std::strerror(errno));
    told = true;
  }
  return ok;
}

}  // namespace tolvane::net
