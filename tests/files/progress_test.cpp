// Progress of the file services: each says how many files lie ahead when it
// begins, and how many are done after each one.
#include "common/progress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "files/compressfiles.h"
#include "files/fileoperation.h"
#include "files/uncompressfiles.h"
#include "filestestsupport.h"
#include "testsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::RecordingLog;
using test::TempDir;
using test::WriteWholeFile;

// Keeps every report as a word: "files 3", "done 1", ...
class RecordingProgress : public ProgressReport {
 public:
  // Registering in the constructor and clearing in the destructor ties the registration to this
  // object's lifetime, so no report can reach it once it is gone.
  RecordingProgress() { SetProgressReport(this); }
  ~RecordingProgress() override { SetProgressReport(nullptr); }
  void Begin(ProgressUnit unit, std::int64_t total) override {
    // The unit becomes part of the word, so an expected "files 4" also fails if the service
    // counted in bytes.
    Keep((unit == ProgressUnit::Files ? "files " : "bytes ") + std::to_string(total));
  }
  void Done(std::int64_t done) override { Keep("done " + std::to_string(done)); }
  void Retrying(int retry) override { Keep("retry " + std::to_string(retry)); }
  std::vector<std::string> Taken() {
    // Hands over the reports and leaves the list empty under the same lock, so the next case
    // starts from nothing.
    std::lock_guard lock(mutex_);
    return std::exchange(reports_, {});
  }

 private:
  void Keep(std::string report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST(FileProgress, FilesAheadThenEachDone) {
  TempDir root;
  const fs::path source = root / "source";
  const fs::path dest = root / "dest";
  const fs::path archives = root / "archives";
  for (const fs::path& dir : {source, dest, archives}) fs::create_directories(dir);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteWholeFile(source / name, name);
  fs::create_directory(source / "sub.txt");  // matched, passed over, counted as walked

  RecordingProgress progress;
  using Reports = std::vector<std::string>;
  // Both "*" and "*.txt" match a.txt, b.txt, c.txt and the directory sub.txt, so four names lie
  // ahead even where only three files are handled.
  const Reports fourNames = {"files 4", "done 1", "done 2", "done 3", "done 4"};
  struct Case {
    const char* request;
    std::function<int(RecordingLog&)> run;
    int result;
    // The cases depend on their order: unpacking needs the p.zip of the first case, deleting needs
    // the three files that unpacking and copying put into dest, and moving comes after packing and
    // copying because it empties source.
    Reports reports;
  } cases[] = {
      {"CompressFile",
       [&](RecordingLog& log) {
         return CompressFiles(source.string(), "*", archives.string(), "p.zip", log);
       },
       3, fourNames},
      {"UncompressFile",
       [&](RecordingLog& log) {
         return UncompressFiles(archives.string(), "p.zip", dest.string(), log);
       },
       3,
       {"files 3", "done 1", "done 2", "done 3"}},
      {"CopyFile",
       [&](RecordingLog& log) {
         return FileOperation('C', source.string(), "*.txt", dest.string(), log);
       },
       3, fourNames},
      {"DeleteFile",
       [&](RecordingLog& log) { return FileOperation('D', dest.string(), "?.txt", "", log); },
       3,
       {"files 3", "done 1", "done 2", "done 3"}},
      {"MoveFile",
       [&](RecordingLog& log) {
         // The result is 4 here, not 3 as for packing and copying: a move takes the directory
         // sub.txt along and counts it.
         return FileOperation('M', source.string(), "*", dest.string(), log);
       },
       4, fourNames},
      {"MoveFile of nothing",
       [&](RecordingLog& log) {
         // With no match the total is still announced, as 0, and no "done" follows.
         return FileOperation('M', source.string(), "none*", dest.string(), log);
       },
       0,
       {"files 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RecordingLog log;
    EXPECT_EQ(c.run(log), c.result) << log.All();
    // Compares the whole list, so a missing, repeated or misplaced report fails the case.
    EXPECT_EQ(progress.Taken(), c.reports);
  }
}

}  // namespace
}  // namespace tolvane
