// The temporary files of the file services: their names say whose they are,
// and the next request that writes into a folder removes those a killed
// Tolvane left there - and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "files/compressfiles.h"
#include "files/fileoperation.h"
#include "files/uncompressfiles.h"
#include "filestestsupport.h"
#include "platform/fileops.h"
#include "platform/temporaryfiles.h"
#include "process.h"
#include "testsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::RecordingLog;
using test::TempDir;
using test::WriteWholeFile;

TEST(TemporaryNames, SayWhoseTheyAreAndNothingElseParses) {
  const std::string name = NewTemporaryName();
  // The name holds the process id in decimal and then exactly 16 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(
      name, std::regex("\\.tolvane-" + std::to_string(getpid()) + "-[0-9a-f]{16}\\.tmp")))
      << name;
  // Two names made by one process share the id, so they must differ in the hex digits.
  EXPECT_NE(NewTemporaryName(), name);
  pid_t owner = 0;
  ASSERT_TRUE(ParseTemporaryName(name, owner));
  EXPECT_EQ(owner, getpid());
  // The largest value of a signed 32-bit id, 2^31 - 1, is still accepted; one more is refused
  // below.
  EXPECT_TRUE(ParseTemporaryName(".tolvane-2147483647-0123456789abcdef.tmp", owner));
  EXPECT_EQ(owner, 2147483647);
  // Each name breaks the form in one place: an id out of range, zero, missing or signed, a lost or
  // extended ending, a character that is no hex digit, or something extra before or between the
  // parts.
  for (const char* other : {
           ".tolvane-2147483648-0123456789abcdef.tmp",  // no process id can be that large
           ".tolvane-0-0123456789abcdef.tmp",
           ".tolvane--0123456789abcdef.tmp",
           ".tolvane-+12-0123456789abcdef.tmp",
           ".tolvane-12-0123456789abcdef",
           ".tolvane-12-0123456789abcdef.tmp/",
           ".tolvane-12-0123456789abcdeg.tmp",
           ".tolvane-12-012345678-abcdef.tmp",
           "x.tolvane-12-0123456789abcdef.tmp",
           ".tolvane-12--0123456789abcdef.tmp",
       }) {
    EXPECT_FALSE(ParseTemporaryName(other, owner)) << other;
  }
}

TEST(TemporaryNames, TemporaryFilesCarryTheName) {
  TempDir dir;
  TemporaryFile file;
  ASSERT_EQ(file.Create((dir / "final.txt").string()), 0);
  pid_t owner = 0;
  // Only the last path component is parsed, since the parser refuses anything in front of
  // ".tolvane-".
  EXPECT_TRUE(ParseTemporaryName(fs::path(file.path()).filename().string(), owner));
  EXPECT_EQ(owner, getpid());
}

// Every request that writes into a folder, run with the temporary files
// laid there by hand.
class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& dir : {source, archives, dest}) fs::create_directories(dir);
    WriteWholeFile(source / "one.txt", "one");
    RecordingLog packLog;
    // Packed here so that the unpacking case has an archive to read; a fatal failure in SetUp
    // keeps the test body from running.
    ASSERT_EQ(CompressFiles(source.string(), "one.txt", archives.string(), "pack.zip", packLog), 1)
        << packLog.All();
  }

  // Must stay ahead of the paths, whose initializers use it; members are initialized in the order
  // of declaration.
  TempDir root;
  fs::path source = root / "source";
  fs::path archives = root / "archives";
  fs::path dest = root / "dest";
};

TEST_F(SweepTest, NextRequestRemovesExactlyTheDeadOwnersTemporaries) {
  struct Case {
    const char* request;
    std::function<int(RecordingLog&)> run;
    int expected;
  } cases[] = {
      {"CompressFile",
       [&](RecordingLog& log) {
         return CompressFiles(source.string(), "one.txt", dest.string(), "out.zip", log);
       },
       1},
      {"UncompressFile",
       [&](RecordingLog& log) {
         return UncompressFiles(archives.string(), "pack.zip", dest.string(), log);
       },
       1},
      {"CopyFile",
       [&](RecordingLog& log) {
         return FileOperation('C', source.string(), "one.txt", dest.string(), log);
       },
       1},
      {"MoveFile",
       [&](RecordingLog& log) {
         // The move takes its file out of source, so it gets one of its own and one.txt stays for
         // the other requests.
         WriteWholeFile(source / "two.txt", "two");
         return FileOperation('M', source.string(), "two.txt", dest.string(), log);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A fresh folder for each request, so that neither output nor temporaries of the case before
    // can affect the check.
    fs::remove_all(dest);
    fs::create_directory(dest);
    test::LaidTemporaries laid = test::LayTemporaries(dest);
    RecordingLog log;
    EXPECT_EQ(c.run(log), c.expected) << log.All();
    // An empty string means that the laid files are as they should be after the request; data.txt,
    // an ordinary file, must keep its content as well.
    EXPECT_EQ(laid.Wrong(dest), "");
    EXPECT_EQ(ReadWholeFile(dest / "data.txt"), "keep");
  }
}

// Packing `*` into the folder it packs: a killed run's temporary file there
// is swept before the search begins, and no temporary file, not even one
// of a running Tolvane, is ever taken for input; other hidden files are.
TEST_F(SweepTest, CompressFileOfStarPacksNoTemporary) {
  // Both names share this ending, so only the process id can decide which file is swept.
  const std::string tail = "-0123456789abcdef.tmp";
  const std::string dead = ".tolvane-" + std::to_string(test::EndedProcessId()) + tail;
  const std::string live = ".tolvane-" + std::to_string(getpid()) + tail;
  WriteWholeFile(source / dead, "a dead run's archive");
  WriteWholeFile(source / live, "a running request's archive");
  WriteWholeFile(source / ".hidden", "hidden");
  RecordingLog log;
  // The two packed are .hidden and one.txt; neither temporary is counted, nor is all.zip, which is
  // written into the same folder.
  EXPECT_EQ(CompressFiles(source.string(), "*", source.string(), "all.zip", log), 2) << log.All();
  auto listing = test::RunCommand("unzip -Z1 " + test::Quoted((source / "all.zip").string()));
  // Members are stored under their full path without the leading slash, so /x/source/one.txt is
  // listed as x/source/one.txt.
  const std::string prefix = source.relative_path().string() + "/";
  EXPECT_EQ(listing.output, prefix + ".hidden\n" + prefix + "one.txt\n");
  EXPECT_FALSE(fs::exists(source / dead));
  EXPECT_TRUE(fs::exists(source / live));
}

// Stops the process for good at its first write past RLIMIT_FSIZE: a
// Tolvane caught in the middle of writing a file.
void StallInsteadOfGrowing(int) {
  // pause returns after any handled signal, hence the loop. As the handler never returns, the
  // interrupted write never fails and the service gets no chance to clean up; SIGKILL still ends
  // the process.
  for (;;) pause();
}

TEST_F(SweepTest, TemporaryOfATolvaneKilledMidWorkIsRemovedByTheNextRequest) {
  // Random content hardly shrinks, so the archive as well as the unpacked file goes far past the 1
  // MiB limit set below.
  WriteWholeFile(source / "big.dat", test::RandomContent(4 << 20, 3));
  RecordingLog packLog;
  ASSERT_EQ(CompressFiles(source.string(), "big.dat", archives.string(), "big.zip", packLog), 1);
  struct Case {
    const char* request;
    std::function<int(RecordingLog&)> run;
  } cases[] = {
      {"CompressFile",
       [&](RecordingLog& log) {
         return CompressFiles(source.string(), "big.dat", dest.string(), "out.zip", log);
       }},
      {"UncompressFile",
       [&](RecordingLog& log) {
         return UncompressFiles(archives.string(), "big.zip", dest.string(), log);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    fs::remove_all(dest);
    fs::create_directory(dest);
    test::ChildProcess child([&](const test::ChildProcess::Ready&) {
      // Set before the limit, because the default action of SIGXFSZ would end the child instead of
      // holding it in mid-write.
      signal(SIGXFSZ, StallInsteadOfGrowing);
      rlimit limit{1 << 20, 1 << 20};
      setrlimit(RLIMIT_FSIZE, &limit);
      RecordingLog log;
      // Reached only if the request ends without stalling; the parent then fails on finding no
      // temporary file or on the exit code.
      return c.run(log);
    });
    // Wait for the child's temporary file, then kill it there.
    const std::string prefix = ".tolvane-" + std::to_string(child.pid()) + "-";
    std::string left;
    // Up to 1000 tries with 10 ms between them, so about ten seconds before giving up.
    for (int tries = 0; tries < 1000 && left.empty(); ++tries) {
      for (const auto& entry : fs::directory_iterator(dest)) {
        std::string name = entry.path().filename().string();
        // At 1 MiB the file has reached the child's limit and cannot grow further, so the kill
        // falls in the middle of the work.
        if (name.rfind(prefix, 0) == 0 && fs::file_size(entry.path()) >= (1 << 20)) left = name;
      }
      if (left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(left.empty()) << "no temporary file of the child";
    child.Kill(SIGKILL);
    // A child ended by a signal is reported as 128 plus its number, 137 for SIGKILL. Waiting also
    // makes sure that the owner is gone before the next request looks at its file.
    EXPECT_EQ(child.Wait(10000), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(dest / left));

    RecordingLog log;
    // The same request now runs in the parent, where neither the limit nor the handler was set, so
    // it can finish.
    EXPECT_EQ(c.run(log), 1) << log.All();
    EXPECT_FALSE(fs::exists(dest / left));
    // The one entry left is the request's own output, out.zip or big.dat.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace tolvane
