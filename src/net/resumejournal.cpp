/*
 * Keeps a text journal of unfinished transfers, one line for an entry, and takes a download from
 * its partial file to its end with that journal's help. OpenDownloadFile decides between
 * continuing and starting over, SaveDownloadCheckpoint records how far the data reached, and
 * EndDownload commits, keeps or drops the result. These three share one optional entry; when it is
 * empty, they leave the journal alone. Save and Remove both go through Change, which rewrites the
 * whole journal under a lock on its folder.
 */
#include "net/resumejournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "net/downloadfile.h"
#include "platform/regularfile.h"
#include "platform/stationfolder.h"
#include "platform/temporaryfiles.h"

namespace tolvane::net {
namespace {

constexpr const char* kHeader = "# Tolvane resume journal 1";
// 604800 seconds, counted from the entry's last Save. Change applies it; Find still returns an
// older entry.
constexpr std::int64_t kEntryLifetime = 7 * 24 * 3600;
constexpr int kLocalWriteError = 23;  // CURLE_WRITE_ERROR

// Tabs separate fields and line ends separate entries, so neither may stand raw in a name. The
// backslash is doubled too, or a name holding a backslash followed by "t" would come back from
// Unescape with a tab.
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

// Fails on a backslash at the end or before an unknown letter; plain then holds the part read so
// far, and ReadJournalText drops the line.
bool Unescape(std::string_view text, std::string& plain) {
  plain.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      plain += text[i];
      continue;
    }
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
  // The longest 64-bit value, -9223372036854775808, has 20 characters; a number of that length
  // that is out of range shows in errno. The copy below gives strtoll the closing zero that a
  // string_view lacks.
  if (text.empty() || text.size() > 20) return false;
  std::string digits(text);
  char* end = nullptr;
  errno = 0;
  long long read = std::strtoll(digits.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = read;
  return true;
}

// The path of a download's partial file.
std::string PartialPath(const ResumeEntry& entry) {
  // "/data/a.bin" gives "/data/" and the partial's name. Without a '/', npos + 1 wraps to 0, so
  // the folder part is empty and the path stays relative.
  const std::string& target = entry.key.localPath;
  return target.substr(0, target.rfind('/') + 1) + entry.partialName;
}

// Removes a download's partial file, when it is one, and this user's.
void RemovePartial(const ResumeEntry& entry) {
  if (entry.key.direction != TransferDirection::Download || !IsPartialName(entry.partialName))
    return;
  const std::string partial = PartialPath(entry);
  struct stat info {};
  // lstat does not follow a symbolic link, so a link under this name counts as no regular file and
  // stays.
  if (lstat(partial.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid())
    unlink(partial.c_str());
}

// The lock of the journal's folder, held for one change.
class FolderLock {
 public:
  // The lock sits on the folder because Change replaces the journal by rename: a lock on the old
  // file would not hold back a process that opens the new one. flock waits for the present holder;
  // if it fails, Held() is false and Change writes nothing.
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

// The partial may have grown since its checkpoint but not shrunk, nor passed the source. With 4000
// bytes recorded of a 10000 byte source, a file of 6000 is accepted, while 3000 or 12000 is
// refused, as is an earlier modification time.
bool PartialIsOurs(const ResumeEntry& entry, const FileStamp& sourceNow,
                   const FileStamp& partialNow) {
  return entry.source.size >= 0 && sourceNow == entry.source && partialNow.size >= 0 &&
         partialNow.size >= entry.partial.size && partialNow.size <= entry.source.size &&
         partialNow.modified >= entry.partial.modified;
}

// The time is in nanoseconds: 5 s and 7 ns give 5000000007.
FileStamp LocalStamp(const struct stat& info) {
  return {static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

std::string ResumingLine(std::uint64_t offset, std::int64_t total) {
  return "Resuming at byte " + std::to_string(offset) + " of " + std::to_string(total) +
         ", where an earlier attempt stopped";
}

std::uint64_t ResumeCheckStart(std::uint64_t size) {
  // The min keeps the unsigned subtraction from wrapping on a small file: with a check of 64 KiB,
  // size 100000 gives 34464 and size 1000 gives 0.
  return size - std::min<std::uint64_t>(size, kResumeCheckBytes);
}

bool TailMatches(int fd, std::uint64_t size, const std::string& remoteTail) {
  const std::uint64_t start = ResumeCheckStart(size);
  if (remoteTail.size() != size - start) return false;
  if (remoteTail.empty()) return true;
  std::string local(remoteTail.size(), '\0');
  return ReadFullyAt(fd, local.data(), local.size(), start) && local == remoteTail;
}

bool OpenDownloadFile(DownloadFile& file, std::optional<ResumeEntry>& entry, const ResumeKey& key,
                      const FileStamp& remote, std::uint64_t& offset, bool& resumed) {
  offset = 0;
  resumed = false;
  if (remote.size >= 0 && entry && IsPartialName(entry->partialName)) {
    const std::string partialPath = PartialPath(*entry);
    struct stat partial {};
    const bool there = lstat(partialPath.c_str(), &partial) == 0 && S_ISREG(partial.st_mode);
    // The transfer continues at the recorded size, not at the file's present length, so bytes
    // written after the last checkpoint are fetched again.
    const auto held = static_cast<std::uint64_t>(entry->partial.size);
    if (there && PartialIsOurs(*entry, remote, LocalStamp(partial)) &&
        file.OpenPartial(key.localPath, entry->partialName, held)) {
      offset = held;
      resumed = true;
      return true;
    }
    // The new entry below gets a new partial name, so nothing would refer to this file any more.
    if (there) unlink(partialPath.c_str());
  }
  if (remote.size < 0) {
    // Without a size a later attempt could not prove the partial its own; the empty entry keeps
    // the following calls from journalling this download.
    entry.reset();
    return file.Create(key.localPath);
  }
  entry = ResumeEntry{key, remote, {0, 0}, NewPartialName(), 0};
  return file.OpenPartial(key.localPath, entry->partialName, 0);
}

void SaveDownloadCheckpoint(ResumeJournal& journal, std::optional<ResumeEntry>& entry,
                            DownloadFile& file, std::uint64_t held) {
  std::int64_t modified = 0;
  // The flush comes before the entry is saved and supplies the modification time that
  // PartialIsOurs compares later.
  if (!entry || !file.Flush(modified)) return;
  entry->partial = {static_cast<std::int64_t>(held), modified};
  journal.Save(*entry);
}

int EndDownload(ResumeJournal& journal, std::optional<ResumeEntry>& entry, DownloadFile& file,
                int result, bool worthResuming) {
  // A failed commit turns a success into an error, so the branches below treat it like a failed
  // transfer.
  if (result == 0 && !file.Commit()) result = kLocalWriteError;
  if (result != 0 && worthResuming && entry) {
    SaveDownloadCheckpoint(journal, entry, file, file.Contiguous());
    file.Keep();
  }
  file.Discard();
  // Reached with an entry to drop: after a success, or after a failure that leaves nothing to
  // continue, when the partial file goes too.
  if (entry && (result == 0 || !worthResuming)) {
    if (result != 0) unlink(PartialPath(*entry).c_str());
    journal.Remove(entry->key);
  }
  return result;
}

// The order of the ten fields must match the indexes in ReadJournalText.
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
    for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    fields.push_back(rest);
    // Nine tabs make ten fields, empty ones included. A damaged line is skipped without losing the
    // others, and the next rewrite leaves it out.
    if (fields.size() != 10 || (fields[0] != "up" && fields[0] != "down")) continue;
    ResumeEntry e;
    e.key.direction = fields[0] == "up" ? TransferDirection::Upload : TransferDirection::Download;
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

// Reads without the lock: the rename in Change leaves a reader with either the old journal or the
// new one, not a mixture.
std::optional<ResumeEntry> ResumeJournal::Find(const ResumeKey& key) const {
  for (ResumeEntry& entry : ReadJournalText(ReadFile(file_)))
    if (entry.key == key) return std::move(entry);
  return std::nullopt;
}

bool ResumeJournal::Save(ResumeEntry entry) {
  entry.written = static_cast<std::int64_t>(std::time(nullptr));
  return Change(entry.key, &entry);
}

bool ResumeJournal::Remove(const ResumeKey& key) {
  return Change(key, nullptr);
}

// A null replacement means removal. The lock spans reading and writing, or two processes changing
// the journal at once could lose one another's entries.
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
    // Tested before the age, so that saving an entry older than a week does not delete the partial
    // file still in use.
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
  // Removing an unknown key, with no entry expired, leaves the file untouched.
  if (!changed) return true;
  if (replacement != nullptr) kept.push_back(*replacement);

  std::string path;
  int fd = -1;
  bool ok = lock.Held() && CreateTemporaryFile(directory, 0600, path, fd) == 0;
  if (ok) {
    const std::string text = WriteJournalText(kept);
    ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that the descriptor is closed after a failed write too.
    ok = close(fd) == 0 && ok;
    // The temporary file lies in the journal's own folder, so the rename stays within one file
    // system and replaces the journal in one step.
    ok = ok && std::rename(path.c_str(), file_.c_str()) == 0;
    if (!ok) unlink(path.c_str());
  }
  if (!ok) {
    // Checkpoints may fail again and again; the message appears once in a run, later failures show
    // in the return value.
    static bool told = false;
    if (!told)
      std::fprintf(stderr, "Tolvane: the resume journal %s cannot be written: %s\n", file_.c_str(),
                   std::strerror(errno));
    told = true;
  }
  return ok;
}

}  // namespace tolvane::net
