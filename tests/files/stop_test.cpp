// A stop asked of the process (SIGTERM, the window's EXIT) while a file
// service works: packing, unpacking, copying and moving give up within
// moments, with FileServiceInterrupted, and leave no temporary file and no
// half-written file under a final name. A stop is for good, so each case
// runs in a child process of its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "craftedarchive.h"
#include "files/compressfiles.h"
#include "files/fileoperation.h"
#include "files/interrupted.h"
#include "files/paralleldeflate.h"
#include "files/uncompressfiles.h"
#include "filestestsupport.h"
#include "platform/stoprequest.h"
#include "platform/temporaryfiles.h"
#include "process.h"
#include "testsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::RecordingLog;
using test::TempDir;
using test::WriteWholeFile;

constexpr std::uintmax_t Gibibyte = std::uintmax_t{1} << 30;
// Far more than a stop may take on a loaded machine, far less than any of
// the cases takes to the end.
constexpr double StopLimitSeconds = 10;

void SparseFile(const fs::path& path, std::uintmax_t size) {
  WriteWholeFile(path, "head");
  fs::resize_file(path, size);
}

bool HoldsTemporary(const fs::path& folder) {
  pid_t owner = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (ParseTemporaryName(entry.path().filename().string(), owner)) return true;
  }
  return false;
}

// The names in a folder, Tolvane's temporary files among them.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Runs `work` in a child process and asks the child's stop as soon as a
// temporary file stands in `watched`, that is, once the work is under way.
// The child exits 0 when the work then gave FileServiceInterrupted within
// StopLimitSeconds; it says what went wrong otherwise.
int RunStoppedOnceBegun(const fs::path& watched, const std::function<int(RecordingLog&)>& work) {
  test::ChildProcess child([&](const test::ChildProcess::Ready&) {
    std::atomic<bool> finished{false};
    std::chrono::steady_clock::time_point stopped{};
    std::thread watcher([&] {
      while (!finished && !HoldsTemporary(watched))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (finished) return;
      stopped = std::chrono::steady_clock::now();
      RequestStop();
    });
    RecordingLog log;
    int result = work(log);
    const auto ended = std::chrono::steady_clock::now();
    finished = true;
    watcher.join();
    if (!StopRequested()) {
      std::fprintf(stderr, "finished (%d) before a stop was asked\n%s", result, log.All().c_str());
      return 1;
    }
    const double seconds = std::chrono::duration<double>(ended - stopped).count();
    if (result != FileServiceInterrupted || seconds > StopLimitSeconds) {
      std::fprintf(stderr, "result %d, %.2f s after the stop\n%s", result, seconds,
                   log.All().c_str());
      return 1;
    }
    return 0;
  });
  return child.Wait(120000);
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& dir : {source, many, archives, dest}) fs::create_directories(dir);
  }
  TempDir root;
  fs::path source = root / "source";
  fs::path many = root / "many";
  fs::path archives = root / "archives";
  fs::path dest = root / "dest";
};

// A stop asked already: nothing is begun, nothing touched.
TEST_F(StopTest, StopAskedBeforeTheRequestTouchesNothing) {
  WriteWholeFile(source / "a.txt", "a");
  RecordingLog packLog;
  ASSERT_EQ(CompressFiles(source.string(), "*", archives.string(), "a.zip", packLog), 1);
  struct Case {
    const char* request;
    std::function<int(RecordingLog&)> run;
  } cases[] = {
      {"CompressFile",
       [&](RecordingLog& log) {
         return CompressFiles(source.string(), "*", dest.string(), "b.zip", log);
       }},
      {"UncompressFile",
       [&](RecordingLog& log) {
         return UncompressFiles(archives.string(), "a.zip", dest.string(), log);
       }},
      {"CopyFile",
       [&](RecordingLog& log) {
         return FileOperation('C', source.string(), "*", dest.string(), log);
       }},
      {"MoveFile",
       [&](RecordingLog& log) {
         return FileOperation('M', source.string(), "*", dest.string(), log);
       }},
      {"DeleteFile",
       [&](RecordingLog& log) { return FileOperation('D', source.string(), "*", "", log); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    test::ChildProcess child([&](const test::ChildProcess::Ready&) {
      RequestStop();
      RecordingLog log;
      return c.run(log) == FileServiceInterrupted ? 0 : 1;
    });
    EXPECT_EQ(child.Wait(30000), 0);
    EXPECT_EQ(Names(source), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(fs::is_empty(dest));
  }
}

// One large file, or many files: each operation is stopped while it works.
TEST_F(StopTest, StopInTheMiddleEndsTheWorkCleanly) {
  SparseFile(source / "huge.bin", 4 * Gibibyte);
  constexpr int manyFiles = 2000;
  for (int i = 0; i < manyFiles; ++i) SparseFile(many / ("f" + std::to_string(i)), 256 << 10);
  RecordingLog packLog;
  ASSERT_EQ(CompressFiles(many.string(), "*", archives.string(), "many.zip", packLog), manyFiles);
  // One member of 1 GiB of zeros, as packing joins its chunks.
  {
    const std::string zeros(DeflateChunkSize, '\0');
    std::vector<std::uint8_t> chunk;
    ASSERT_TRUE(DeflateChunk(reinterpret_cast<const std::uint8_t*>(zeros.data()), zeros.size(),
                             false, chunk));
    std::vector<std::uint8_t> last;
    ASSERT_TRUE(DeflateChunk(reinterpret_cast<const std::uint8_t*>(zeros.data()), zeros.size(),
                             true, last));
    const uLong chunkCrc =
        crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    std::string raw;
    uLong crc = crc32(0L, Z_NULL, 0);
    const std::size_t chunks = Gibibyte / DeflateChunkSize;
    for (std::size_t i = 0; i < chunks; ++i) {
      const auto& data = i + 1 < chunks ? chunk : last;
      raw.append(data.begin(), data.end());
      crc = crc32_combine(crc, chunkCrc, static_cast<z_off_t>(DeflateChunkSize));
    }
    WriteWholeFile(archives / "huge.zip", test::CraftedRawArchive("huge.bin", raw, Gibibyte,
                                                                  static_cast<std::uint32_t>(crc)));
  }
  // A folder on another file system, gone with the test however it ends.
  struct OtherFolder {
    fs::path path = fs::path("/dev/shm") / ("tolvane_stop_" + std::to_string(getpid()));
    OtherFolder() { fs::create_directory(path); }
    ~OtherFolder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } other;
  const fs::path otherFileSystem = other.path;

  struct Case {
    const char* what;
    fs::path watched;
    std::function<int(RecordingLog&)> run;
  } cases[] = {
      {"packing one large file", dest,
       [&](RecordingLog& log) {
         return CompressFiles(source.string(), "huge.bin", dest.string(), "out.zip", log);
       }},
      {"packing many files", dest,
       [&](RecordingLog& log) {
         return CompressFiles(many.string(), "*", dest.string(), "out.zip", log);
       }},
      {"unpacking one large member", dest,
       [&](RecordingLog& log) {
         return UncompressFiles(archives.string(), "huge.zip", dest.string(), log);
       }},
      {"unpacking many members", dest,
       [&](RecordingLog& log) {
         return UncompressFiles(archives.string(), "many.zip", dest.string(), log);
       }},
      {"copying one large file", dest,
       [&](RecordingLog& log) {
         return FileOperation('C', source.string(), "huge.bin", dest.string(), log);
       }},
      {"copying many files", dest,
       [&](RecordingLog& log) {
         return FileOperation('C', many.string(), "*", dest.string(), log);
       }},
      {"moving one large file to another file system", otherFileSystem,
       [&](RecordingLog& log) {
         return FileOperation('M', source.string(), "huge.bin", otherFileSystem.string(), log);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& folder : {dest, otherFileSystem}) {
      fs::remove_all(folder);
      fs::create_directory(folder);
    }
    EXPECT_EQ(RunStoppedOnceBegun(c.watched, c.run), 0);
    // Nothing half written: no temporary file, and every file there whole.
    EXPECT_FALSE(HoldsTemporary(c.watched));
    for (const auto& entry : fs::directory_iterator(c.watched)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(entry.file_size(), fs::file_size(many / name)) << name;
    }
    EXPECT_EQ(fs::file_size(source / "huge.bin"), 4 * Gibibyte);
  }
}

}  // namespace
}  // namespace tolvane
