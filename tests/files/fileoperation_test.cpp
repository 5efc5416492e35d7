// Move, copy and delete over the names that match a pattern.
#include "files/fileoperation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "filestestsupport.h"
#include "testsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::RecordingLog;
using test::TempDir;
using test::WriteWholeFile;

// Sorted because directory_iterator promises no order. Subdirectories and dot files are listed
// too, so a comparison also catches leftovers.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test starts with five entries in src: four files, one of them hidden, and the directory
// sub.dat, whose name matches "*.dat" just as the files do. That lets one pattern show how each
// kind of operation treats directories.
class FileOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = root.path() / "src";
    dest = root.path() / "dest";
    fs::create_directories(src);
    fs::create_directories(dest);
    for (const char* name : {"a.dat", "b.dat", ".hidden.dat", "note.txt"}) {
      WriteWholeFile(src / name, std::string("content of ") + name);
    }
    fs::create_directory(src / "sub.dat");
    WriteWholeFile(src / "sub.dat" / "inner", "inner");
  }

  // A delete gets an empty destination. The log belongs to the fixture, so lines of several runs
  // in one test add up.
  int Run(char kind, const std::string& pattern) {
    return FileOperation(kind, src.string(), pattern, kind == 'D' ? "" : dest.string(), log);
  }

  TempDir root;
  fs::path src;
  fs::path dest;
  RecordingLog log;
};

using Names_ = std::vector<std::string>;

// Four of the five entries are copied, the hidden file among them. sub.dat matches "*" as well but
// is neither counted nor logged, which is why the log must hold the begun line alone.
TEST_F(FileOperationTest, CopyTakesRegularFilesAndPassesOverDotsAndDirectories) {
  WriteWholeFile(dest / "a.dat", "old a");
  EXPECT_EQ(Run('C', "*"), 4) << log.All();
  EXPECT_EQ(Names(dest), (Names_{".hidden.dat", "a.dat", "b.dat", "note.txt"}));
  EXPECT_EQ(ReadWholeFile(dest / "a.dat"), "content of a.dat");
  EXPECT_EQ(Names(src).size(), 5u);
  EXPECT_EQ(log.lines,
            Names_{"File copy of \"" + src.string() + "/*\" to \"" + dest.string() + "/\" begun"});
}

// The count of 4 is a.dat, b.dat, .hidden.dat and sub.dat: a moved directory counts once, whatever
// it contains.
TEST_F(FileOperationTest, MoveTakesFilesAndSubdirectoriesAndReplaces) {
  WriteWholeFile(dest / "b.dat", "old b");
  EXPECT_EQ(Run('M', "*.dat"), 4) << log.All();
  EXPECT_EQ(Names(dest), (Names_{".hidden.dat", "a.dat", "b.dat", "sub.dat"}));
  EXPECT_EQ(ReadWholeFile(dest / "b.dat"), "content of b.dat");
  EXPECT_EQ(ReadWholeFile(dest / "sub.dat" / "inner"), "inner");
  EXPECT_EQ(Names(src), Names_{"note.txt"});
}

TEST_F(FileOperationTest, DeletePassesOverDirectoriesAndReadOnlyFilesFail) {
  // Linux lets an owner unlink a read-only file from a writable directory, so the EACCES expected
  // below comes from a check of the file's own permissions, not from the unlink.
  fs::permissions(src / "b.dat", fs::perms::owner_read);
  EXPECT_EQ(Run('D', "*"), 3) << log.All();
  EXPECT_EQ(Names(src), (Names_{"b.dat", "sub.dat"}));
  EXPECT_EQ(log.lines, (Names_{"File delete of \"" + src.string() + "/*\" begun",
                               "Error " + std::to_string(EACCES) + " trying to delete " +
                                   src.string() + "/b.dat"}));
}

// Four names match: a.dat and b.dat fail for different reasons, sub.dat is passed over, and only
// .hidden.dat is copied, hence 1. The log is compared as a whole, so a.dat must be reported before
// b.dat.
TEST_F(FileOperationTest, EachFailureIsLoggedAndTheWalkGoesOn) {
  WriteWholeFile(dest / "a.dat", "protected");
  fs::permissions(dest / "a.dat", fs::perms::owner_read);
  fs::create_directory(dest / "b.dat");  // a directory where a file should go
  EXPECT_EQ(Run('C', "*.dat"), 1) << log.All();
  EXPECT_EQ(
      log.lines,
      (Names_{"File copy of \"" + src.string() + "/*.dat\" to \"" + dest.string() + "/\" begun",
              "Error " + std::to_string(EACCES) + " trying to copy " + src.string() + "/a.dat",
              "Error " + std::to_string(EISDIR) + " trying to copy " + src.string() + "/b.dat"}));
  EXPECT_EQ(ReadWholeFile(dest / "a.dat"), "protected");
  EXPECT_EQ(ReadWholeFile(dest / ".hidden.dat"), "content of .hidden.dat");
  // The copies refused once made leave no temporary file behind.
  EXPECT_EQ(Names(dest), (Names_{".hidden.dat", "a.dat", "b.dat"}));
  // A file copied onto itself stays as it is.
  RecordingLog selfLog;
  // Source and destination are the same directory, so the file would replace itself. It must be
  // refused with EINVAL before its content is touched.
  EXPECT_EQ(FileOperation('C', src.string(), "a.dat", src.string(), selfLog), 0);
  EXPECT_TRUE(selfLog.Has("Error " + std::to_string(EINVAL) + " trying to copy " + src.string() +
                          "/a.dat"))
      << selfLog.All();
  EXPECT_EQ(ReadWholeFile(src / "a.dat"), "content of a.dat");
  // Temporary files are recognised by their ".tolvane-" prefix; a change of that prefix in the
  // copying code would let this check pass without testing anything.
  EXPECT_EQ(std::count_if(fs::directory_iterator(src), fs::directory_iterator(),
                          [](const fs::directory_entry& entry) {
                            return entry.path().filename().string().rfind(".tolvane-", 0) == 0;
                          }),
            0);
}

TEST_F(FileOperationTest, MoveAcrossFileSystemsKeepsContentAndTimes) {
  // The test counts on /dev/shm being a different file system from the one under root; otherwise a
  // plain rename would do and no EXDEV would arise. The process id keeps parallel runs apart.
  fs::path shm = fs::path("/dev/shm") / ("tolvane_fileop_" + std::to_string(getpid()));
  fs::create_directory(shm);
  test::SetTimes(src / "a.dat", {1100000000, 0}, {1000000000, 0});
  // "?" stands for exactly one character, so only a.dat and b.dat match, and sub.dat stays behind
  // for the second move.
  int moved = FileOperation('M', src.string(), "?.dat", shm.string(), log);
  EXPECT_EQ(moved, 2) << log.All();
  EXPECT_EQ(Names(shm), (Names_{"a.dat", "b.dat"}));
  EXPECT_EQ(test::StatOf(shm / "a.dat").st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(ReadWholeFile(shm / "a.dat"), "content of a.dat");
  EXPECT_FALSE(fs::exists(src / "a.dat"));
  // A directory cannot cross: logged, not counted, left in place.
  EXPECT_EQ(FileOperation('M', src.string(), "sub.dat", shm.string(), log), 0);
  EXPECT_TRUE(
      log.Has("Error " + std::to_string(EXDEV) + " trying to move " + src.string() + "/sub.dat"))
      << log.All();
  EXPECT_TRUE(fs::is_directory(src / "sub.dat"));
  // This folder lies outside root, so it has to be removed here.
  fs::remove_all(shm);
}

// The copy lands directly in dest, without the sub.dat level. src holds another a.dat with
// different content, so reading "below" proves which file was taken, and the last check proves
// that the delete spared the other.
TEST_F(FileOperationTest, PatternNamingASubfolderTakesTheFilesFoundThere) {
  WriteWholeFile(src / "sub.dat" / "a.dat", "below");
  EXPECT_EQ(Run('C', "sub.dat/a.*"), 1) << log.All();
  EXPECT_EQ(ReadWholeFile(dest / "a.dat"), "below");
  EXPECT_EQ(Run('D', "sub.dat/a.dat"), 1) << log.All();
  EXPECT_FALSE(fs::exists(src / "sub.dat" / "a.dat"));
  EXPECT_EQ(ReadWholeFile(src / "a.dat"), "content of a.dat");
}

// The begun line is written even when no name matches, and an empty match is a result of 0, not an
// error.
TEST_F(FileOperationTest, NothingMatchedLogsOnlyTheBegunLine) {
  EXPECT_EQ(Run('C', "*.none"), 0);
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(FileOperationTest, DirectoryChecks) {
  WriteWholeFile(root.path() / "plain", "");
  fs::create_directory(root.path() / "readonly");
  fs::permissions(root.path() / "readonly", fs::perms(0555));
  std::string missing = (root.path() / "missing").string();
  std::string plain = (root.path() / "plain").string();
  std::string readonly = (root.path() / "readonly").string();
  // In the last case 259 characters plus the added '/' make 260, one over the limit. No such
  // directory exists either, so the length must be checked before existence to give this result.
  struct Case {
    char kind;
    std::string source;
    std::string destination;
    int result;
    std::string line;
  } cases[] = {
      {'C', missing, dest.string(), FileOperationNotADirectoryName,
       "Error: destination \"" + missing +
           "\" isn't a valid directory name, or directory doesn't exist"},
      {'M', src.string(), plain, FileOperationNotADirectoryName,
       "Error: destination \"" + plain +
           "\" isn't a valid directory name, or directory doesn't exist"},
      {'D', "", "", FileOperationNotADirectoryName,
       "Error: destination \"\" isn't a valid directory name, or directory doesn't exist"},
      {'C', src.string(), readonly, FileOperationReadOnly,
       "Error: destination directory " + readonly + " is read-only"},
      {'M', src.string(), readonly, FileOperationReadOnly,
       "Error: destination directory " + readonly + " is read-only"},
      {'C', src.string(), std::string(259, 'd'), FileOperationUnpackingFailed,
       "Error: path \"" + std::string(259, 'd') + "/\" is longer than 259 characters"},
  };
  // Each case has its own log, so comparing all lines also shows that a refused operation writes
  // no begun line.
  for (const Case& c : cases) {
    RecordingLog caseLog;
    EXPECT_EQ(FileOperation(c.kind, c.source, "*", c.destination, caseLog), c.result) << c.line;
    EXPECT_EQ(caseLog.lines, Names_{c.line});
  }
  // A read-only source is fine for copying; a trailing '/' names the same
  // directory on Linux.
  fs::permissions(src, fs::perms(0555));
  EXPECT_EQ(FileOperation('C', src.string() + "/", "a.dat", dest.string() + "/", log), 1)
      << log.All();
  // The directories were passed with a trailing '/', yet the line must show a single one.
  EXPECT_TRUE(
      log.Has("File copy of \"" + src.string() + "/a.dat\" to \"" + dest.string() + "/\" begun"));
  // Entries of src cannot be removed while it lacks write permission, so it is given back before
  // the cleanup.
  fs::permissions(src, fs::perms(0755));
}

// 88 is the character code of 'X'. Neither "s" nor "d" is set up as a directory, so the kind has
// to be judged before the paths.
TEST_F(FileOperationTest, UnknownKindIsRefused) {
  EXPECT_EQ(FileOperation('X', "s", "*", "d", log), FileOperationUnpackingFailed);
  EXPECT_EQ(log.lines, Names_{"Error: unknown file operation 88"});
}

TEST_F(FileOperationTest, FilePathTooLongEndsTheWalk) {
  // Each name fits the 255 bytes Linux allows for one, but 200 and 100 together pass 259, so only
  // the full file path is too long. The result is then the error code instead of a count.
  fs::path deep = root.path() / std::string(200, 'x');
  fs::create_directory(deep);
  WriteWholeFile(deep / std::string(100, 'y'), "y");
  int result = FileOperation('C', deep.string(), "*", dest.string(), log);
  EXPECT_EQ(result, FileOperationUnpackingFailed);
  EXPECT_TRUE(log.Has("Error: path \"" + (deep / std::string(100, 'y')).string() +
                      "\" is longer than 259 characters"))
      << log.All();
  EXPECT_TRUE(fs::is_empty(dest));
}

}  // namespace
}  // namespace tolvane
