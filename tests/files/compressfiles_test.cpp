// Packing: the archives CompressFiles writes are checked by tools no
// one here wrote (Info-ZIP unzip, Python's zipfile, bsdtar, zipdetails).
#include "files/compressfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/programidentity.h"
#include "filestestsupport.h"
#include "platform/filetimes.h"
#include "testsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::Quoted;
using test::ReadWholeFile;
using test::RecordingLog;
using test::RunCommand;
using test::TempDir;
using test::WriteWholeFile;

// Gives each test a fresh folder tree with separate places for the input and the archive. Because
// nothing else is written to the output folder, a test can count its entries to find temporary
// files left behind. The log collects the lines of all calls made within one test.
class CompressFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = root.path() / "source";
    out = root.path() / "out";
    fs::create_directories(source);
    fs::create_directories(out);
  }

  // Returns the number of files packed, or a code such as CompressNothingMatched when no archive
  // was made.
  int Compress(const std::string& sourceDir, const std::string& pattern,
               const std::string& name = "archive.zip") {
    return CompressFiles(sourceDir, pattern, out.string(), name, log);
  }
  fs::path Archive(const std::string& name = "archive.zip") const { return out / name; }

  // Every independent reader accepts the archive.
  void ExpectReadersAccept(const fs::path& archive) {
    // Each tool reports through its exit code; the output is shown only on failure. Two of them
    // test the member data, while bsdtar lists the members.
    auto unzip = RunCommand("unzip -t " + Quoted(archive.string()));
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
    auto python = RunCommand("/usr/bin/python3 -m zipfile -t " + Quoted(archive.string()));
    EXPECT_EQ(python.exitCode, 0) << python.output;
    auto bsdtar = RunCommand("bsdtar -tf " + Quoted(archive.string()));
    EXPECT_EQ(bsdtar.exitCode, 0) << bsdtar.output;
  }

  // Member name -> content, as Python's zipfile reads them.
  std::map<std::string, std::string> Members(const fs::path& archive) {
    // Prints one line per member: name, size, method and the content in hex, so that line breaks
    // or zero bytes in the data cannot upset the parsing. A member "x" holding "bravo" gives "x 5
    // 8 627261766f". Contents of 4096 bytes or more are left out.
    auto listing = RunCommand(
        "/usr/bin/python3 -c 'import sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist(): print(i.filename, i.file_size, i.compress_type, "
        "z.read(i).hex() if i.file_size < 4096 else \"\")' " +
        Quoted(archive.string()));
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    std::map<std::string, std::string> members;
    std::istringstream lines(listing.output);
    std::string name, hex;
    std::size_t size;
    int method;
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      // The fields are split at blanks, so this works only for member names without any.
      fields >> name >> size >> method;
      // An empty member has no fourth field, and the read below then leaves the string as it was.
      // Without the clear it would take over the content of the member before it.
      hex.clear();
      fields >> hex;
      // Method 8 is deflate, expected even for an empty file.
      EXPECT_EQ(method, 8) << name;
      std::string content;
      // Two digits make one byte: "62" becomes 'b'.
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        content.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      // A large member is represented by its size in decimal instead of its content. A name that
      // occurs twice leaves only the later entry in the map.
      members[name] = size < 4096 ? content : std::to_string(size);
    }
    return members;
  }

  TempDir root;
  fs::path source;
  fs::path out;
  RecordingLog log;
};

// Members are stored under the full source path without the leading slash, so /tmp/t/source gives
// the prefix tmp/t/source/. The directory must be an absolute path.
std::string MemberPrefix(const fs::path& dir) {
  return dir.string().substr(1) + "/";
}

TEST_F(CompressFilesTest, PacksMatchingFilesThatEveryReaderAccepts) {
  // Written with b before a, so the sorted listing expected at the end cannot come from the order
  // of creation.
  WriteWholeFile(source / "b.dat", "bravo");
  WriteWholeFile(source / "a.dat", "alpha alpha alpha alpha");
  WriteWholeFile(source / "empty.dat", "");
  WriteWholeFile(source / "skip.txt", "not matched");
  // The empty file counts as packed, which makes 3; skip.txt does not match.
  EXPECT_EQ(Compress(source.string(), "*.dat"), 3) << log.All();
  ExpectReadersAccept(Archive());
  std::string prefix = MemberPrefix(source);
  std::map<std::string, std::string> expected = {{prefix + "a.dat", "alpha alpha alpha alpha"},
                                                 {prefix + "b.dat", "bravo"},
                                                 {prefix + "empty.dat", ""}};
  EXPECT_EQ(Members(Archive()), expected);
  std::string pattern = source.string() + "/*.dat";
  EXPECT_EQ(log.lines.front(),
            "File compress of \"" + pattern + "\" to \"" + Archive().string() + "\" begun");
  // A successful run logs its opening line and nothing else.
  EXPECT_EQ(log.lines.size(), 1u);

  // The comment names the program; the members are in the search's order.
  auto comment = RunCommand("unzip -z " + Quoted(Archive().string()));
  EXPECT_NE(comment.output.find("Produced by " + ProgramTitleText()), std::string::npos)
      << comment.output;
  auto listing = RunCommand("bsdtar -tf " + Quoted(Archive().string()));
  EXPECT_EQ(listing.output, prefix + "a.dat\n" + prefix + "b.dat\n" + prefix + "empty.dat\n");
}

TEST_F(CompressFilesTest, NtfsBlockCarriesTheSourceTimesInBothHeaders) {
  WriteWholeFile(source / "timed.dat", "some data");
  // The access time comes first, then the modification time. NTFS times count units of 100
  // nanoseconds, and both values are whole multiples: 123456700 ns are 1234567 units, so nothing
  // is lost to rounding.
  test::SetTimes(source / "timed.dat", {1300000000, 700000000}, {1200000000, 123456700});
  FileTimes times;
  // The test does not choose the creation time, so it is read from the file for comparison with
  // Ctime.
  ASSERT_TRUE(GetFileTimes((source / "timed.dat").string(), times));
  ASSERT_EQ(Compress(source.string(), "timed.dat"), 1) << log.All();

  auto details = RunCommand("zipdetails " + Quoted(Archive().string()));
  ASSERT_EQ(details.exitCode, 0) << details.output;
  // Collects each 16-digit hex value printed behind the label. Comparing the whole list also
  // checks how often the field occurs, so a block lacking in one header fails.
  auto values = [&](const std::string& label) {
    std::vector<std::string> found;
    std::regex line("\\s" + label + "\\s+([0-9A-F]{16})");
    for (auto it = std::sregex_iterator(details.output.begin(), details.output.end(), line);
         it != std::sregex_iterator(); ++it) {
      found.push_back((*it)[1]);
    }
    return found;
  };
  auto hex = [](FileTime time) {
    // Room for 16 digits and the terminating zero. The digits are padded and in upper case, as the
    // pattern above expects them.
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(time));
    return std::vector<std::string>{text, text};  // local header and central directory
  };
  EXPECT_EQ(values("Mtime"), hex(FileTimeFromTimespec({1200000000, 123456700})));
  EXPECT_EQ(values("Atime"), hex(FileTimeFromTimespec({1300000000, 700000000})));
  EXPECT_EQ(values("Ctime"), hex(times.creation));
  EXPECT_NE(details.output.find("'NTFS FileTimes'"), std::string::npos);
  // Unix as the maker, the mode in the high half of the attributes.
  EXPECT_NE(details.output.find("Created OS            03 'Unix'"), std::string::npos)
      << details.output;
}

TEST_F(CompressFilesTest, LargeAndIncompressibleFilesAreStreamedInChunks) {
  // The sizes sit around the chunk border: three full chunks and 17 bytes more, one byte less than
  // a chunk, and exactly one chunk, after which there is nothing left to read.
  std::string text = test::TextContent(CompressBufferSize * 3 + 17, 1);
  std::string random = test::RandomContent(CompressBufferSize - 1, 2);
  std::string exact = test::RandomContent(CompressBufferSize, 3);
  WriteWholeFile(source / "text.dat", text);
  WriteWholeFile(source / "random.dat", random);
  WriteWholeFile(source / "exact.dat", exact);
  ASSERT_EQ(Compress(source.string(), "*"), 3) << log.All();
  ExpectReadersAccept(Archive());
  fs::path check = root.path() / "check";
  fs::create_directory(check);
  // The -j option drops the stored folders, so the files land directly in the check folder. The
  // contents are compared from there because Members gives only the size of files this large.
  auto unzip =
      RunCommand("unzip -q -j " + Quoted(Archive().string()) + " -d " + Quoted(check.string()));
  ASSERT_EQ(unzip.exitCode, 0) << unzip.output;
  EXPECT_EQ(ReadWholeFile(check / "text.dat"), text);
  EXPECT_EQ(ReadWholeFile(check / "random.dat"), random);
  EXPECT_EQ(ReadWholeFile(check / "exact.dat"), exact);
  // The text has to shrink below a third, while random data does not shrink at all and counts in
  // full. The 4096 bytes leave room for headers and the small overhead of deflate.
  EXPECT_LT(fs::file_size(Archive()), text.size() / 3 + random.size() + exact.size() + 4096);
}

TEST_F(CompressFilesTest, StarPacksOnlyRegularFilesHiddenOnesIncluded) {
  WriteWholeFile(source / "visible", "v");
  WriteWholeFile(source / ".hidden", "h");
  fs::create_directory(source / "subdir");
  WriteWholeFile(source / "subdir" / "inner", "not packed");
  // Opening a pipe that has no writer would block, so it must be passed over by its type and not
  // tried.
  ASSERT_EQ(mkfifo((source / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(Compress(source.string(), "*"), 2) << log.All();
  std::string prefix = MemberPrefix(source);
  std::map<std::string, std::string> expected = {{prefix + ".hidden", "h"},
                                                 {prefix + "visible", "v"}};
  EXPECT_EQ(Members(Archive()), expected);
}

TEST_F(CompressFilesTest, NothingMatchedCreatesNoArchiveAndKeepsTheOldOne) {
  WriteWholeFile(source / "a.txt", "a");
  fs::create_directory(source / "only.dat");  // a directory matches but is no file
  // This text is no valid archive, so any attempt to open, extend or rewrite the file would show
  // in the comparison below.
  WriteWholeFile(Archive(), "previous archive");
  EXPECT_EQ(Compress(source.string(), "*.dat"), CompressNothingMatched);
  EXPECT_TRUE(log.Has("No files matching *.dat found in directory " + source.string()))
      << log.All();
  EXPECT_EQ(ReadWholeFile(Archive()), "previous archive");
  // Counts the entries of the output folder: 1 is the old archive alone, with no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(CompressFilesTest, AnExistingArchiveIsReplacedNotAppendedTo) {
  WriteWholeFile(source / "first.dat", "1");
  ASSERT_EQ(Compress(source.string(), "first.dat"), 1);
  WriteWholeFile(source / "second.dat", "2");
  // The second pattern matches only second.dat. An archive that was added to would still hold
  // first.dat and have two members.
  ASSERT_EQ(Compress(source.string(), "second.dat"), 1);
  auto members = Members(Archive());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members.begin()->first, MemberPrefix(source) + "second.dat");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(CompressFilesTest, EmptySourceDirectoryNamesMembersByBareNames) {
  WriteWholeFile(source / "here.dat", "here");
  fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // which would leave the test on failure and let later tests run in a folder that is gone.
  fs::current_path(source);
  int count = Compress("", "*.dat");
  fs::current_path(previous);
  ASSERT_EQ(count, 1) << log.All();
  EXPECT_EQ(Members(Archive()), (std::map<std::string, std::string>{{"here.dat", "here"}}));
  EXPECT_EQ(log.lines.front(),
            "File compress of \"*.dat\" to \"" + Archive().string() + "\" begun");
}

TEST_F(CompressFilesTest, PatternNamingASubfolderPacksTheFilesFoundThere) {
  fs::create_directory(source / "sub");
  // Two files share a name, and only the lower one matches the pattern. Its member name keeps
  // "sub/", so it shows which of them was packed.
  WriteWholeFile(source / "sub" / "x.dat", "below");
  WriteWholeFile(source / "x.dat", "above, same name");
  ASSERT_EQ(Compress(source.string(), "sub/*.dat"), 1) << log.All();
  EXPECT_EQ(Members(Archive()),
            (std::map<std::string, std::string>{{MemberPrefix(source) + "sub/x.dat", "below"}}));
}

TEST_F(CompressFilesTest, ArchiveInTheSourceDirectoryDoesNotPackItself) {
  WriteWholeFile(source / "data.dat", "d");
  // The star would match the archive too, and any temporary file written next to it. A count of 1
  // means that only data.dat went in.
  int count = CompressFiles(source.string(), "*", source.string(), "self.zip", log);
  EXPECT_EQ(count, 1) << log.All();
  ExpectReadersAccept(source / "self.zip");
}

TEST_F(CompressFilesTest, ArchiveThatCannotBeCreatedFailsWithoutLeftovers) {
  WriteWholeFile(source / "a.dat", "a");
  // The cases hold only paths; the folder and the read-only file they rely on are created below,
  // before the loop.
  struct Case {
    std::string outputDir;
    std::string name;
  } cases[] = {
      {(root.path() / "missing").string(), "x.zip"},  // no such directory
      {out.string(), "sub"},                          // a directory stands there
      {out.string(), "locked.zip"},                   // a read-only file stands there
  };
  fs::create_directory(out / "sub");
  WriteWholeFile(out / "locked.zip", "keep");
  // Renaming a new file over this one would succeed, because a rename depends on the rights of the
  // folder. The read-only mode of the old archive therefore has to be respected on purpose.
  fs::permissions(out / "locked.zip", fs::perms::owner_read);
  for (const Case& c : cases) {
    RecordingLog caseLog;
    EXPECT_EQ(CompressFiles(source.string(), "*", c.outputDir, c.name, caseLog),
              CompressArchiveNotCreated);
    EXPECT_TRUE(caseLog.Has("Error -9 creating zip file " + c.outputDir + "/" + c.name))
        << caseLog.All();
  }
  EXPECT_EQ(ReadWholeFile(out / "locked.zip"), "keep");
  // The two entries are the folder and the locked file made above, so none of the failed runs left
  // anything.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

TEST_F(CompressFilesTest, OverlongPathsAreRefused) {
  // Each case is one character over its limit. The archive path has 254 + 1 + 5 = 260 characters
  // against 259, while its source pattern of 252 is short enough; the search pattern has 300 + 1 +
  // 219 = 520 against 519.
  struct Case {
    std::string sourceDirectory, namePattern, outputDirectory, archiveName;
    std::string line;
  } cases[] = {
      {std::string(250, 'd'), "b", std::string(254, 'o'), "x.zip",
       "Error: path \"" + std::string(254, 'o') + "/x.zip\" is longer than 259 characters"},
      {std::string(300, 'd'), std::string(219, 'p'), "o", "x.zip",
       "Error: path \"" + std::string(300, 'd') + "/" + std::string(219, 'p') +
           "\" is longer than 519 characters"},
  };
  for (const Case& c : cases) {
    RecordingLog caseLog;
    EXPECT_EQ(
        CompressFiles(c.sourceDirectory, c.namePattern, c.outputDirectory, c.archiveName, caseLog),
        CompressUnpackingFailed);
    // The refusal is the only line, without the usual "begun", so the lengths are checked before
    // the work starts.
    EXPECT_EQ(caseLog.lines, std::vector<std::string>{c.line});
  }
}

TEST_F(CompressFilesTest, InputPathTooLongAbandonsTheArchive) {
  std::string longName(255, 'n');
  // The depth makes the result independent of where the temporary folder lies: at least 60 + 1 +
  // 255 = 316 characters, well over 259.
  fs::path deep = source;
  while (deep.string().size() < 60) deep /= "deeper";
  fs::create_directories(deep);
  // Sorts before the long name, so one file is already packed when the overlong path turns up. The
  // archive begun by then has to be removed, which the empty output folder shows.
  WriteWholeFile(deep / "a", "a");
  WriteWholeFile(deep / longName, "x");
  EXPECT_EQ(Compress(deep.string(), "*"), CompressUnpackingFailed);
  EXPECT_TRUE(
      log.Has("Error: path \"" + (deep / longName).string() + "\" is longer than 259 characters"))
      << log.All();
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace tolvane
