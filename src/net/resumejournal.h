// The resume journal: what a transfer needs to continue where an earlier
// attempt at the same file stopped, after the connection dropped, Tolvane
// was killed or the station lost power, and the coordinator sent the same
// request again.
//
// An entry is kept per transfer (direction, node, local path, remote path)
// while it runs and after it failed in a way worth resuming: the source's
// size and modification time as the transfer began, and the partial copy
// on the other side as last seen (its bytes and its modification time;
// for a download also the partial file's name). A later attempt continues
// only when both sides still agree with the entry (PartialIsOurs); anything
// else starts from 0. Entries go once a transfer completes or starts over,
// and after a week unused.
//
// The journal is the file "tolvane-resume.journal" in the station folder,
// written whole under a temporary name and renamed into place, under a lock
// (flock of the folder), so that neither a kill nor a second writer leaves
// half a journal. It knows nothing of the protocol: the proof, the upload's
// read-back compare and a download's partial file are the same for SFTP
// and FTP, and are done here.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/downloadfile.h"
#include "net/transfersize.h"

namespace tolvane::net {

inline constexpr const char* kResumeJournalName = "tolvane-resume.journal";

struct ResumeKey {
  TransferDirection direction = TransferDirection::Upload;
  std::string node;
  std::string localPath;
  std::string remotePath;
  bool operator==(const ResumeKey&) const = default;
};

// A file's size and modification time, as one side keeps them (the local
// side in nanoseconds, an SFTP server in seconds: each field is compared
// only with itself).
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t modified = 0;
  bool operator==(const FileStamp&) const = default;
};

struct ResumeEntry {
  ResumeKey key;
  FileStamp source;          // the file being sent, as the transfer began
  FileStamp partial;         // the partial copy as last seen: bytes held without a gap, and time
  std::string partialName;   // a download's partial file, in the target's folder
  std::int64_t written = 0;  // when the entry was last written (seconds since 1970)
};

// Whether the partial copy is the entry's own: the source is as it was,
// and the partial neither smaller nor older than last seen, nor larger
// than the source.
[[nodiscard]] bool PartialIsOurs(const ResumeEntry& entry, const FileStamp& sourceNow,
                                 const FileStamp& partialNow);

// A local file's stamp (its time to the nanosecond).
[[nodiscard]] FileStamp LocalStamp(const struct stat& info);

// The log line of a transfer that continues an earlier attempt's copy.
[[nodiscard]] std::string ResumingLine(std::uint64_t offset, std::int64_t total);

// How much of the remote copy's end an upload reads back and compares with
// the local file before it continues after it: the bytes from
// ResumeCheckStart(size) to `size`.
inline constexpr std::size_t kResumeCheckBytes = 64 * 1024;
[[nodiscard]] std::uint64_t ResumeCheckStart(std::uint64_t size);
// Whether `remoteTail`, read back from the remote copy of `size` bytes
// from ResumeCheckStart(size) on, is what the local file `fd` holds there.
[[nodiscard]] bool TailMatches(int fd, std::uint64_t size, const std::string& remoteTail);

// Opens the local file of a download whose source the server stamps as
// `remote`: the partial file the entry names when both sides prove it is
// the entry's own (`resumed`, continuing at `offset`); else that partial
// file goes, and a new one starts from 0 under a new entry. A source
// without a size leaves nothing to check a resume by: then a temporary
// file, and no entry. False when the local file cannot be made.
[[nodiscard]] bool OpenDownloadFile(DownloadFile& file, std::optional<ResumeEntry>& entry,
                                    const ResumeKey& key, const FileStamp& remote,
                                    std::uint64_t& offset, bool& resumed);

class ResumeJournal {
 public:
  explicit ResumeJournal(std::filesystem::path file) : file_(std::move(file)) {}
  // The journal of the process's station folder.
  static ResumeJournal OfStation();

  [[nodiscard]] std::optional<ResumeEntry> Find(const ResumeKey& key) const;
  // Writes the entry in place of its key's; false (once said on standard
  // error) when the journal cannot be written.
  bool Save(ResumeEntry entry);
  bool Remove(const ResumeKey& key);

  const std::filesystem::path& file() const { return file_; }

 private:
  // Reads, changes and writes the journal under its lock.
  bool Change(const ResumeKey& key, const ResumeEntry* replacement);
  std::filesystem::path file_;
};

// Records in the entry and the journal how far the download's partial file
// holds its data without a gap (`held`), once that is on disk; nothing
// without an entry.
void SaveDownloadCheckpoint(ResumeJournal& journal, std::optional<ResumeEntry>& entry,
                            DownloadFile& file, std::uint64_t held);
// After a download's last attempt (`result`): a complete file is renamed
// into place (23 when that fails), a short one never; the partial file and
// its entry stay only for a transfer that a later attempt may continue
// (`worthResuming`). The request's result.
[[nodiscard]] int EndDownload(ResumeJournal& journal, std::optional<ResumeEntry>& entry,
                              DownloadFile& file, int result, bool worthResuming);

// The journal's text: one entry a line, fields apart by tabs, with tabs,
// line ends and backslashes in the texts escaped. Lines that cannot be read
// are left out.
std::string WriteJournalText(const std::vector<ResumeEntry>& entries);
std::vector<ResumeEntry> ReadJournalText(const std::string& text);

}  // namespace tolvane::net
