// The file half of the platform layer: paths, directory search, file
// times and single-file move, copy and delete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "filestestsupport.h"
#include "platform/directorysearch.h"
#include "platform/fileops.h"
#include "platform/filepaths.h"
#include "platform/filetimes.h"
#include "platform/regularfile.h"
#include "testsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

// The capacity counts characters of the finished path, so "abcd" with 5 becomes "abcd/" (exactly
// 5) while "abcde" would need 6 and stays as it was. A path that already ends in a slash gains
// nothing, yet "abcde/" is still refused because it is itself over the limit. Empty text stays
// empty and counts as fitting: a slash there would turn a relative path into the root.
TEST(FilePaths, AddBackslashAddsOneSeparatorWithinTheCapacity) {
  struct Case {
    std::string path;
    std::size_t capacity;
    bool fits;
    std::string result;
  } cases[] = {
      {"/data", 259, true, "/data/"},
      {"/data/", 259, true, "/data/"},
      {"", 259, true, ""},
      {"abcd", 5, true, "abcd/"},
      {"abcde", 5, false, "abcde"},
      {"abcde/", 5, false, "abcde/"},
  };
  for (Case c : cases) {
    // PathAddBackslash changes its argument in place, so it gets a copy and c.path still names the
    // case in a failure message.
    std::string path = c.path;
    EXPECT_EQ(PathAddBackslash(path, c.capacity), c.fits) << c.path;
    EXPECT_EQ(path, c.result) << c.path;
  }
}

TEST(FilePaths, JoinRefusesWhatDoesNotFitAndLeavesTheOutput) {
  std::string out = "unchanged";
  // The sum of the two lengths decides: 200 + 60 is 260, one over 259, and 200 + 59 is exactly
  // 259. The size expected below leaves no room for a separator, so the join puts the parts end to
  // end, and a slash has to be in one of them already.
  EXPECT_FALSE(JoinPath(std::string(200, 'a'), std::string(60, 'b'), 259, out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(JoinPath(std::string(200, 'a'), std::string(59, 'b'), 259, out));
  EXPECT_EQ(out.size(), 259u);
}

// Both separators count in the same path and the later one wins, whichever kind it is. A path that
// ends in a separator has an empty file name, and ".." is returned like any other name.
TEST(FilePaths, FileNameIsTheTextAfterTheLastSlashOrBackslash) {
  EXPECT_EQ(PathFindFileName("data/in/x.txt"), "x.txt");
  EXPECT_EQ(PathFindFileName("C:\\data\\x.txt"), "x.txt");
  EXPECT_EQ(PathFindFileName("C:\\data/sub\\x"), "x");
  EXPECT_EQ(PathFindFileName("bare"), "bare");
  EXPECT_EQ(PathFindFileName("dir/"), "");
  EXPECT_EQ(PathFindFileName("dir\\.."), "..");
}

TEST(FilePaths, IsDirectoryFollowsTheFileSystem) {
  TempDir dir;
  WriteWholeFile(dir / "file", "x");
  EXPECT_TRUE(PathIsDirectory(dir.str()));
  EXPECT_TRUE(PathIsDirectory(dir.str() + "/"));
  EXPECT_TRUE(PathIsDirectory("/"));
  EXPECT_FALSE(PathIsDirectory((dir / "file").string()));
  EXPECT_FALSE(PathIsDirectory((dir / "missing").string()));
  EXPECT_FALSE(PathIsDirectory(""));
}

// A FileTime counts steps of 100 ns from 1601, 11644473600 seconds before the Unix epoch. For the
// sample, (1387197103 + 11644473600) * 10^7 + 1234567 gives 130316707031234567. Its nanoseconds
// are a multiple of 100, which is why the way back is exact. A moment before 1601 would be
// negative and is held at 0 instead of wrapping to a huge unsigned value.
TEST(FileTimes, ConvertBetweenUnixAndWindowsTimes) {
  timespec epoch{0, 0};
  EXPECT_EQ(FileTimeFromTimespec(epoch), FileTimeUnixEpoch);
  timespec moment{1387197103, 123456700};  // 2013-12-16 12:31:43.1234567 UTC
  FileTime time = FileTimeFromTimespec(moment);
  EXPECT_EQ(time, 130316707031234567ULL);
  timespec back = TimespecFromFileTime(time);
  EXPECT_EQ(back.tv_sec, moment.tv_sec);
  EXPECT_EQ(back.tv_nsec, moment.tv_nsec);
  timespec before1601{-12000000000LL, 0};
  EXPECT_EQ(FileTimeFromTimespec(before1601), 0u);
}

TEST(FileTimes, DosDateTimeIsLocalWithTwoSecondSteps) {
  // The conversion goes through local time, so the zone must be fixed before the table is checked;
  // tzset makes the C library take up the changed TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    time_t seconds;
    std::uint32_t dos;
  } cases[] = {
      // 2013-12-16 12:31:43 -> 43 s is stored as 21 two-second steps
      {1387197103, ((33u << 9 | 12u << 5 | 16u) << 16) | (12u << 11 | 31u << 5 | 21u)},
      {0, (1u << 5 | 1u) << 16},   // before 1980: its first moment
      {4354819200LL, 0xFF9FBF7D},  // 2108: the last moment the form holds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileTimeToDosDateTime(FileTimeFromTimespec({c.seconds, 0})), c.dos) << c.seconds;
  }
  setenv("TZ", "Asia/Tokyo", 1);  // nine hours ahead: the local date is the next day
  tzset();
  // 1387209600 is 2013-12-16 16:00 UTC, which is 01:00 on the 17th in Tokyo: day 17 in the high
  // half, hour 1 alone in the low half.
  std::uint32_t tokyo = FileTimeToDosDateTime(FileTimeFromTimespec({1387209600, 0}));
  EXPECT_EQ(tokyo >> 16, 33u << 9 | 12u << 5 | 17u);
  EXPECT_EQ(tokyo & 0xFFFF, 1u << 11);
  unsetenv("TZ");
  tzset();
}

TEST(FileTimes, SetTimesWritesAccessAndWriteTimes) {
  TempDir dir;
  fs::path file = dir / "f";
  WriteWholeFile(file, "x");
  FileTimes times;
  times.lastWrite = FileTimeFromTimespec({1000000000, 500000000});
  times.lastAccess = FileTimeFromTimespec({1100000000, 0});
  int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SetFileTimes(fd, times));
  close(fd);
  FileTimes read;
  ASSERT_TRUE(GetFileTimes(file.string(), read));
  EXPECT_EQ(read.lastWrite, times.lastWrite);
  EXPECT_EQ(read.lastAccess, times.lastAccess);
  // The creation time is not among the values set above, so the test only asks that one is
  // reported.
  EXPECT_NE(read.creation, 0u);
}

// Collects the names in the order the search yields them. Start delivers the first match itself,
// so the loop body runs before Next is called; data is overwritten on each round, hence the name
// is saved at once. A search that has run out, or whose Start failed, must no longer be open.
std::vector<std::string> SearchNames(const std::string& pattern) {
  std::vector<std::string> names;
  DirectorySearch search;
  FindData data;
  for (bool found = search.Start(pattern, data); found; found = search.Next(data)) {
    names.push_back(data.name);
  }
  EXPECT_FALSE(search.IsOpen());
  return names;
}

TEST(DirectorySearch, MatchesWildcardsCaseSensitivelyInByteOrder) {
  TempDir dir;
  for (const char* name : {"b.txt", "a.txt", "B.txt", "ab.txt", ".hidden.txt", "c.TXT"}) {
    WriteWholeFile(dir / name, name);
  }
  fs::create_directory(dir / "sub.txt");
  std::string base = dir.str() + "/";
  using Names = std::vector<std::string>;
  // Byte order puts '.' (0x2E) before capitals and capitals before small letters, and "a.txt"
  // before "ab.txt" because '.' sorts below 'b'. The star also matches a leading dot, unlike in a
  // shell, and directories are listed beside files.
  EXPECT_EQ(SearchNames(base + "*.txt"),
            (Names{".hidden.txt", "B.txt", "a.txt", "ab.txt", "b.txt", "sub.txt"}));
  EXPECT_EQ(SearchNames(base + "?.txt"), (Names{"B.txt", "a.txt", "b.txt"}));
  EXPECT_EQ(SearchNames(base + "*"), (Names{".", "..", ".hidden.txt", "B.txt", "a.txt", "ab.txt",
                                            "b.txt", "c.TXT", "sub.txt"}));
  EXPECT_EQ(SearchNames(base + "a.txt"), (Names{"a.txt"}));
  EXPECT_TRUE(SearchNames(base + "*.doc").empty());
  // A directory that does not exist gives an empty result, the same as one without matches.
  EXPECT_TRUE(SearchNames(dir.str() + "/missing/*").empty());
}

// Each name pair would expose a matcher with shell rules: there "img[1].fits" would find
// "img1.fits", and "back\\slash" with the backslash as an escape would find "backslash". Here
// brackets and backslashes in a pattern stand for themselves.
TEST(DirectorySearch, OnlyStarAndQuestionMarkAreWildcards) {
  TempDir dir;
  for (const char* name : {"img[1].fits", "img1.fits", "back\\slash", "backslash"}) {
    WriteWholeFile(dir / name, name);
  }
  std::string base = dir.str() + "/";
  using Names = std::vector<std::string>;
  EXPECT_EQ(SearchNames(base + "img[1].fits"), Names{"img[1].fits"});
  EXPECT_EQ(SearchNames(base + "img[?].fits"), Names{"img[1].fits"});
  EXPECT_EQ(SearchNames(base + "img[0-9]*"), Names{});
  EXPECT_EQ(SearchNames(base + "back\\slash"), Names{"back\\slash"});
}

TEST(DirectorySearch, ReportsTypeAttributesSizeAndTimes) {
  TempDir dir;
  WriteWholeFile(dir / "plain", std::string(1234, 'x'));
  WriteWholeFile(dir / ".hidden", "");
  WriteWholeFile(dir / "locked", "x");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::group_read);
  fs::create_directory(dir / "sub");
  // The access time comes first and the write time second, as the two checks on "plain" below
  // show.
  test::SetTimes(dir / "plain", {1100000000, 0}, {1000000000, 250000000});
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);

  DirectorySearch search;
  FindData data;
  std::map<std::string, FindData> found;
  for (bool more = search.Start(dir.str() + "/*", data); more; more = search.Next(data)) {
    found[data.name] = data;
  }
  EXPECT_TRUE(found["plain"].IsRegularFile());
  EXPECT_EQ(found["plain"].size, 1234u);
  EXPECT_EQ(found["plain"].attributes, 0u);
  EXPECT_EQ(found["plain"].times.lastWrite, FileTimeFromTimespec({1000000000, 250000000}));
  EXPECT_EQ(found["plain"].times.lastAccess, FileTimeFromTimespec({1100000000, 0}));
  EXPECT_EQ(found[".hidden"].attributes, FileAttributeHidden);
  EXPECT_EQ(found["locked"].attributes, FileAttributeReadOnly);
  EXPECT_EQ(found["sub"].attributes, FileAttributeDirectory);
  // The name "." starts with a dot like ".hidden" but must not be marked hidden.
  EXPECT_EQ(found["."].attributes & FileAttributeHidden, 0u);
  EXPECT_TRUE(found["."].IsDirectory());
  // A pipe is neither a regular file nor a directory, so a caller cannot take "not a directory" to
  // mean "a file with content".
  EXPECT_FALSE(found["pipe"].IsRegularFile());
  EXPECT_FALSE(found["pipe"].IsDirectory());
}

TEST(DirectorySearch, SearchWithoutDirectoryLooksInTheCurrentOne) {
  TempDir dir;
  WriteWholeFile(dir / "here.dat", "x");
  // The current directory belongs to the whole process, so it is put back for the tests that
  // follow. A failed EXPECT does not leave the test, so the line that restores it is still
  // reached.
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(SearchNames("*.dat"), std::vector<std::string>{"here.dat"});
  fs::current_path(previous);
}

// These are the paths where no name follows the last slash, so a lookup by file name alone would
// have nothing to search for. Empty text is refused rather than taken as the current directory.
TEST(DirectorySearch, LookUpFindsTrailingSlashAndRoot) {
  TempDir dir;
  FindData data;
  EXPECT_TRUE(LookUpEntry(dir.str() + "/", data));
  EXPECT_TRUE(data.IsDirectory());
  EXPECT_TRUE(LookUpEntry("/", data));
  EXPECT_TRUE(data.IsDirectory());
  EXPECT_FALSE(LookUpEntry(dir.str() + "/missing", data));
  EXPECT_FALSE(LookUpEntry("", data));
}

TEST(TemporaryFile, ReplacesTheFinalPathOnlyOnCommit) {
  TempDir dir;
  fs::path target = dir / "out";
  WriteWholeFile(target, "old");
  {
    // This file leaves its scope without a commit. The old content must survive and the directory
    // must hold one entry, the target, so the destructor has removed the partial file.
    TemporaryFile file;
    ASSERT_EQ(file.Create(target.string()), 0);
    ASSERT_EQ(WriteAll(file.fd(), "partial", 7), 0);
  }
  EXPECT_EQ(ReadWholeFile(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  TemporaryFile file;
  ASSERT_EQ(file.Create(target.string()), 0);
  ASSERT_EQ(WriteAll(file.fd(), "new", 3), 0);
  ASSERT_EQ(file.Commit(), 0);
  EXPECT_EQ(ReadWholeFile(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A plain rename would replace both "file" and the link "dangling". The dangling link is the
// subtle case: a check that follows links would report nothing there, although the name is taken.
TEST(TemporaryFile, CommitWhereNothingStandsLeavesWhatStandsAlone) {
  TempDir dir;
  WriteWholeFile(dir / "file", "old");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"file", "sub", "dangling"}) {
    SCOPED_TRACE(name);
    TemporaryFile file;
    ASSERT_EQ(file.Create((dir / name).string()), 0);
    ASSERT_EQ(WriteAll(file.fd(), "new", 3), 0);
    EXPECT_EQ(file.CommitWhereNothingStands(), EEXIST);
    // Still the caller's to commit or to drop.
    EXPECT_TRUE(fs::exists(file.path()));
  }
  EXPECT_EQ(ReadWholeFile(dir / "file"), "old");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  // Only the three original entries remain: each refused temporary file was dropped when its
  // object left the loop body.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

  TemporaryFile file;
  ASSERT_EQ(file.Create((dir / "fresh").string()), 0);
  ASSERT_EQ(WriteAll(file.fd(), "new", 3), 0);
  ASSERT_EQ(file.CommitWhereNothingStands(), 0);
  EXPECT_EQ(ReadWholeFile(dir / "fresh"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

// Opening a pipe for reading normally blocks until a writer appears, so each call runs under a
// time limit, and Release is there to free one that hangs. Links are followed, and what they lead
// to decides: "link" opens, "pipelink" is refused.
TEST(RegularFile, OnlyARegularFileIsOpenedAndNothingWaits) {
  TempDir dir;
  WriteWholeFile(dir / "file", "content");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "sub");
  test::Fifo fifo(dir / "pipe");
  fs::create_symlink(fifo.path(), dir / "pipelink");
  struct Case {
    std::string path;
    int error;
  } cases[] = {
      {(dir / "file").string(), 0},
      {(dir / "link").string(), 0},
      {(dir / "sub").string(), EISDIR},
      {fifo.str(), EINVAL},
      {(dir / "pipelink").string(), EINVAL},
      {"/dev/zero", EINVAL},
      {"/dev/tty", EINVAL},
      {(dir / "missing").string(), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = -1;
    // Starts at -1, which is no expected result, so a call that never stored its error cannot pass
    // for success.
    int error = -1;
    struct stat info {};
    EXPECT_TRUE(test::EndsWithin(
        5000, [&] { error = OpenRegularFile(c.path, fd, &info); }, [&] { fifo.Release(); }));
    EXPECT_EQ(error, c.error);
    if (error != 0) {
      EXPECT_EQ(fd, -1);
      continue;
    }
    // An ordinary descriptor: reads block as usual.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(info.st_size, 7);
    char buffer[16];
    EXPECT_EQ(read(fd, buffer, sizeof buffer), 7);
    close(fd);
  }
  // EINVAL gets a text of its own because OpenRegularFile uses it for the wrong kind of file;
  // ENOENT keeps the system's wording.
  EXPECT_EQ(OpenFailureText(EINVAL), "not a regular file");
  EXPECT_EQ(OpenFailureText(ENOENT), "No such file or directory");
}

TEST(FileOps, CopyOrMoveOfANamedPipeIsRefusedWithoutWaiting) {
  TempDir dir;
  test::Fifo fifo(dir / "pipe");
  int copied = -1;
  EXPECT_TRUE(test::EndsWithin(
      5000, [&] { copied = CopyFileReplacing(fifo.str(), (dir / "copy").string()); },
      [&] { fifo.Release(); }));
  EXPECT_EQ(copied, EINVAL);
  EXPECT_FALSE(fs::exists(dir / "copy"));
  // Across file systems a pipe is not copied; within one it is renamed
  // without being opened.
  fs::path other = fs::path("/dev/shm") / ("tolvane_pipe_" + std::to_string(getpid()));
  // This directory lies outside the TempDir, so the test removes it itself at the end; the process
  // id in its name keeps parallel runs apart.
  fs::create_directory(other);
  int moved = -1;
  EXPECT_TRUE(test::EndsWithin(
      5000, [&] { moved = MoveFileReplacing(fifo.str(), (other / "pipe").string()); },
      [&] { fifo.Release(); }));
  // The caller sees the EXDEV of the rename, not the EINVAL that a direct copy of the pipe
  // returns, and the source stays in place.
  EXPECT_EQ(moved, EXDEV);
  EXPECT_TRUE(fs::exists(fifo.path()));
  fs::remove_all(other);
}

TEST(FileOps, CopyKeepsContentModeAndWriteTimeAndReplaces) {
  TempDir dir;
  std::string content = test::RandomContent(3 << 20, 7);
  WriteWholeFile(dir / "src", content);
  fs::permissions(dir / "src", fs::perms(0750));
  // 123456789 ns is deliberately no multiple of 100: carried through a FileTime it would come back
  // as 123456700, so the copy has to keep the full timespec. The 3 MiB of content likewise show up
  // a copy that ends after its first block.
  test::SetTimes(dir / "src", {1100000000, 0}, {1000000000, 123456789});
  WriteWholeFile(dir / "dest", "old content");
  EXPECT_EQ(CopyFileReplacing((dir / "src").string(), (dir / "dest").string()), 0);
  EXPECT_EQ(ReadWholeFile(dir / "dest"), content);
  struct stat info = test::StatOf(dir / "dest");
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
}

TEST(FileOps, RefusalsCarryTheSystemsReason) {
  TempDir dir;
  WriteWholeFile(dir / "src", "s");
  WriteWholeFile(dir / "locked", "l");
  fs::permissions(dir / "locked", fs::perms::owner_read);
  fs::create_directory(dir / "sub");
  auto path = [&](const char* name) { return (dir / name).string(); };
  EXPECT_EQ(CopyFileReplacing(path("src"), path("locked")), EACCES);
  EXPECT_EQ(ReadWholeFile(dir / "locked"), "l");
  // POSIX rename and unlink ask for write permission on the directory, not on the file, and would
  // succeed here. The EACCES for a locked target must therefore come from a check made by the move
  // and the delete themselves.
  EXPECT_EQ(MoveFileReplacing(path("src"), path("locked")), EACCES);
  EXPECT_EQ(DeleteFileEntry(path("locked")), EACCES);
  EXPECT_TRUE(fs::exists(dir / "locked"));
  EXPECT_EQ(CopyFileReplacing(path("src"), path("sub")), EISDIR);
  EXPECT_EQ(CopyFileReplacing(path("sub"), path("copy")), EISDIR);
  // Copying a file onto itself is refused before its content can be truncated; the next line
  // checks that it is intact.
  EXPECT_EQ(CopyFileReplacing(path("src"), path("src")), EINVAL);
  EXPECT_EQ(ReadWholeFile(dir / "src"), "s");
  EXPECT_EQ(DeleteFileEntry(path("sub")), EISDIR);
  EXPECT_EQ(DeleteFileEntry(path("missing")), ENOENT);
  EXPECT_EQ(CopyFileReplacing(path("missing"), path("copy")), ENOENT);
  EXPECT_EQ(MoveFileReplacing(path("missing"), path("copy")), ENOENT);
  // Still just "src", "locked" and "sub": no refusal left a "copy" or a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(FileOps, MoveReplacesAndCrossesFileSystems) {
  TempDir dir;
  WriteWholeFile(dir / "a", "first");
  WriteWholeFile(dir / "b", "second");
  EXPECT_EQ(MoveFileReplacing((dir / "a").string(), (dir / "b").string()), 0);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(ReadWholeFile(dir / "b"), "first");

  // /dev/shm is a tmpfs of its own: rename() fails with EXDEV there.
  fs::path other = fs::path("/dev/shm") / ("tolvane_move_" + std::to_string(getpid()));
  fs::create_directory(other);
  // Set only after the read above, since reading may move the access time. The 5 ns would be lost
  // in steps of 100 ns. As the access time is expected at the destination too, the move has to
  // note it before it reads the source.
  test::SetTimes(dir / "b", {1100000000, 0}, {1000000000, 5});
  fs::permissions(dir / "b", fs::perms(0640));
  EXPECT_EQ(MoveFileReplacing((dir / "b").string(), (other / "b").string()), 0);
  EXPECT_FALSE(fs::exists(dir / "b"));
  struct stat info = test::StatOf(other / "b");  // before reading changes the access time
  EXPECT_EQ(ReadWholeFile(other / "b"), "first");
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 5);
  EXPECT_EQ(info.st_atim.tv_sec, 1100000000);

  fs::create_directory(dir / "sub");
  // A directory is not carried across file systems: the rename error is passed on and the source
  // stays whole.
  EXPECT_EQ(MoveFileReplacing((dir / "sub").string(), (other / "sub").string()), EXDEV);
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  fs::remove_all(other);
}

TEST(FileOps, DeleteRemovesFilesAndLinks) {
  TempDir dir;
  WriteWholeFile(dir / "f", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(DeleteFileEntry((dir / "f").string()), 0);
  // The link itself is deleted. Following it would lead to a missing target and end in ENOENT.
  EXPECT_EQ(DeleteFileEntry((dir / "dangling").string()), 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tolvane
