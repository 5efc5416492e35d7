// Unpacking archives written by CompressFiles, by Info-ZIP zip and by
// Python's zipfile, and the destination and member checks.
#include "files/uncompressfiles.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "craftedarchive.h"
#include "files/compressfiles.h"
#include "files/ziptimes.h"
#include "filestestsupport.h"
#include "log/log.h"
#include "platform/filetimes.h"
#include "process.h"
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

std::size_t EntryCount(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class UncompressFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = root.path() / "source";
    archives = root.path() / "archives";
    dest = root.path() / "dest";
    for (const fs::path& dir : {source, archives, dest}) fs::create_directories(dir);
  }

  int Uncompress(const std::string& name, const std::string& destination) {
    return UncompressFiles(archives.string(), name, destination, log);
  }
  int Uncompress(const std::string& name) { return Uncompress(name, dest.string()); }

  // Writes an archive with Python's zipfile. `members` is Python source of a
  // list of (name, bytes, extra) tuples; the members are deflated.
  void PythonArchive(const std::string& name, const std::string& members,
                     const std::string& method = "zipfile.ZIP_DEFLATED") {
    std::string script =
        "import sys,zipfile,struct\n"
        "def ntfs(m,a,c): return struct.pack('<HHIHHQQQ',10,32,0,1,24,m,a,c)\n"
        "with zipfile.ZipFile(sys.argv[1],'w'," +
        method +
        ") as z:\n"
        "  for n,d,e in " +
        members +
        ":\n"
        "    i=zipfile.ZipInfo(n,(2001,2,3,4,5,6)); i.extra=e; i.compress_type=" +
        method + "\n    z.writestr(i,d)\n";
    fs::path scriptFile = root.path() / "make.py";
    WriteWholeFile(scriptFile, script);
    auto made = RunCommand("/usr/bin/python3 " + Quoted(scriptFile.string()) + " " +
                           Quoted((archives / name).string()));
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }

  TempDir root;
  fs::path source;
  fs::path archives;
  fs::path dest;
  RecordingLog log;
};

TEST_F(UncompressFilesTest, OwnArchiveUnpacksFlatWithItsTimes) {
  std::string big = test::TextContent(UncompressBufferSize * 2 + 99, 5);
  WriteWholeFile(source / "big.dat", big);
  WriteWholeFile(source / "small.dat", "small");
  WriteWholeFile(source / "empty.dat", "");
  test::SetTimes(source / "big.dat", {1300000000, 900000000}, {1200000000, 123456700});
  RecordingLog packLog;
  ASSERT_EQ(CompressFiles(source.string(), "*.dat", archives.string(), "own.zip", packLog), 3);
  EXPECT_EQ(Uncompress("own.zip"), 3) << log.All();
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"File uncompress of \"" + (archives / "own.zip").string() +
                                     "\" to \"" + dest.string() + "\" begun"});
  EXPECT_EQ(EntryCount(dest), 3u);
  struct stat info = test::StatOf(dest / "big.dat");  // before reading changes the access time
  EXPECT_EQ(info.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123456700);
  EXPECT_EQ(info.st_atim.tv_sec, 1300000000);
  EXPECT_EQ(info.st_atim.tv_nsec, 900000000);
  EXPECT_EQ(ReadWholeFile(dest / "big.dat"), big);
  EXPECT_EQ(ReadWholeFile(dest / "small.dat"), "small");
  EXPECT_EQ(ReadWholeFile(dest / "empty.dat"), "");
}

TEST_F(UncompressFilesTest, InfoZipArchivesWithDirectoriesInNamesUnpackFlat) {
  fs::create_directories(source / "sub");
  WriteWholeFile(source / "top.txt", test::TextContent(300000, 1));
  WriteWholeFile(source / "sub" / "inner.bin", test::RandomContent(70000, 2));
  auto zip = RunCommand("cd " + Quoted(root.str()) + " && zip -q -D " +
                        Quoted((archives / "infozip.zip").string()) +
                        " source/top.txt source/sub/inner.bin");
  ASSERT_EQ(zip.exitCode, 0) << zip.output;
  EXPECT_EQ(Uncompress("infozip.zip"), 2) << log.All();
  EXPECT_EQ(ReadWholeFile(dest / "top.txt"), ReadWholeFile(source / "top.txt"));
  EXPECT_EQ(ReadWholeFile(dest / "inner.bin"), ReadWholeFile(source / "sub" / "inner.bin"));
  EXPECT_EQ(EntryCount(dest), 2u);
}

TEST_F(UncompressFilesTest, InfoZipDirectoryEntryHasNoFileNameAndFails) {
  fs::create_directories(source / "sub");
  WriteWholeFile(source / "sub" / "inner.txt", "inner");
  auto zip = RunCommand("cd " + Quoted(root.str()) + " && zip -q -r " +
                        Quoted((archives / "tree.zip").string()) + " source");
  ASSERT_EQ(zip.exitCode, 0) << zip.output;
  EXPECT_EQ(Uncompress("tree.zip"), UncompressOutputNotCreated);
  EXPECT_TRUE(log.Has("Error opening " + dest.string() + "/ for writing")) << log.All();
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(UncompressFilesTest, WindowsNamesAndNtfsTimesFromPythonArchives) {
  // 2010-01-01 00:00:00 and 2011-01-01 00:00:00 UTC as FILETIMEs, the NTFS
  // block after another extra block (an extended time stamp), as other
  // tools write it.
  PythonArchive("windows.zip",
                "[('C:\\\\data\\\\first.txt', b'first', struct.pack('<HHBI',0x5455,5,1,0)"
                "+ntfs(129067776000000000,129383136000000000,129067776000000000)),"
                " ('D:\\\\other\\\\second.txt', b'second'*1000, b'')]");
  EXPECT_EQ(Uncompress("windows.zip"), 2) << log.All();
  struct stat info = test::StatOf(dest / "first.txt");
  EXPECT_EQ(info.st_mtim.tv_sec, 1262304000);
  EXPECT_EQ(info.st_atim.tv_sec, 1293840000);
  EXPECT_EQ(ReadWholeFile(dest / "first.txt"), "first");
  // Without the block the file keeps the times of its creation.
  struct stat plain = test::StatOf(dest / "second.txt");
  EXPECT_GT(plain.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(ReadWholeFile(dest / "second.txt").size(), 6000u);
}

TEST_F(UncompressFilesTest, StoredMembersAndSameNamesInDifferentDirectories) {
  PythonArchive("same.zip",
                "[('a/name.txt', b'earlier', b''), ('b\\\\name.txt', b'later', b''),"
                " ('other.txt', b'', b'')]",
                "zipfile.ZIP_STORED");
  WriteWholeFile(dest / "other.txt", "replaced by an empty member");
  EXPECT_EQ(Uncompress("same.zip"), 3) << log.All();
  EXPECT_EQ(ReadWholeFile(dest / "name.txt"), "later");
  EXPECT_EQ(ReadWholeFile(dest / "other.txt"), "");
  EXPECT_EQ(EntryCount(dest), 2u);
}

TEST_F(UncompressFilesTest, MemberWithoutFileNameFailsAndWritesNothingForIt) {
  struct Case {
    const char* python;  // the member's name as a Python literal
    const char* fileName;
  } cases[] = {{"'dir/'", ""},
               {"'up/..'", ".."},
               {"'..'", ".."},
               {"'C:\\\\data\\\\.'", "."},
               {"'dir\\\\'", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.python);
    PythonArchive("bad.zip",
                  std::string("[('good.txt', b'good', b''), (") + c.python + ", b'escape', b'')]");
    fs::remove_all(dest);
    fs::create_directory(dest);
    RecordingLog caseLog;
    EXPECT_EQ(UncompressFiles(archives.string(), "bad.zip", dest.string(), caseLog),
              UncompressOutputNotCreated);
    EXPECT_TRUE(caseLog.Has("Error opening " + dest.string() + "/" + c.fileName + " for writing"))
        << caseLog.All();
    EXPECT_EQ(EntryCount(dest), 1u);              // good.txt only: files already written stay
    EXPECT_EQ(EntryCount(root.path()), 3u + 1u);  // nothing escaped into the parent
  }
}

TEST_F(UncompressFilesTest, MemberNameWithANulByteNamesNoFile) {
  // The file would be made under the name cut at the NUL: another name than
  // the member's, and for "..\0" or "\0" the destination's parent or itself.
  const std::string cases[] = {std::string("small.\x14\0\0", 9), std::string("..\0x", 4),
                               std::string("\0abc", 4), std::string("dir/.\0", 7)};
  for (const std::string& name : cases) {
    SCOPED_TRACE(testing::PrintToString(name));
    WriteWholeFile(archives / "nul.zip",
                   test::CraftedArchive({{"good.txt", "good", true, std::nullopt, false},
                                         {name, "bad", true, std::nullopt, false}}));
    fs::remove_all(dest);
    fs::create_directory(dest);
    RecordingLog caseLog;
    EXPECT_EQ(UncompressFiles(archives.string(), "nul.zip", dest.string(), caseLog),
              UncompressOutputNotCreated);
    std::size_t slash = name.find_last_of('/');
    const std::string finalPart = name.substr(slash == std::string::npos ? 0 : slash + 1);
    // The log line shows the name up to its NUL, in the log's escape form.
    const std::string shown = EscapedLogText(dest.string() + "/" + finalPart.c_str());
    EXPECT_TRUE(caseLog.Has("Error opening " + shown + " for writing")) << caseLog.All();
    EXPECT_EQ(EntryCount(dest), 1u);
    EXPECT_EQ(ReadWholeFile(dest / "good.txt"), "good");
    EXPECT_EQ(EntryCount(root.path()), 3u);
  }
}

TEST_F(UncompressFilesTest, CrcMismatchFailsAndKeepsTheGoodFile) {
  PythonArchive("crc.zip", "[('data.txt', b'ORIGINAL-CONTENT', b'')]", "zipfile.ZIP_STORED");
  // Change one byte of the stored data; the CRC-32 in the headers stays.
  std::string bytes = ReadWholeFile(archives / "crc.zip");
  std::size_t at = bytes.find("ORIGINAL-CONTENT");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  WriteWholeFile(archives / "crc.zip", bytes);
  WriteWholeFile(dest / "data.txt", "good old file");
  EXPECT_EQ(Uncompress("crc.zip"), UncompressWriteFailed);
  EXPECT_TRUE(log.Has("Error writing uncompressed file " + dest.string() + "/data.txt"))
      << log.All();
  EXPECT_EQ(ReadWholeFile(dest / "data.txt"), "good old file");
  EXPECT_EQ(EntryCount(dest), 1u);
}

TEST_F(UncompressFilesTest, ReadOnlyFileInTheDestinationIsNotReplaced) {
  PythonArchive("ro.zip", "[('locked.txt', b'new', b'')]");
  WriteWholeFile(dest / "locked.txt", "old");
  fs::permissions(dest / "locked.txt", fs::perms::owner_read);
  EXPECT_EQ(Uncompress("ro.zip"), UncompressOutputNotCreated);
  EXPECT_TRUE(log.Has("Error opening " + dest.string() + "/locked.txt for writing"));
  EXPECT_EQ(ReadWholeFile(dest / "locked.txt"), "old");
}

// Small deflated members are written by the workers before their turn and
// put in place at it: what stands at the name decides then, as for any
// member.
TEST_F(UncompressFilesTest, WhatStandsAtADeflatedMembersNameDecides) {
  PythonArchive("one.zip", "[('member.txt', b'new ' * 1000, b'')]");
  const fs::path target = dest / "member.txt";
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "new ";
  struct Case {
    const char* what;
    std::function<void()> make;
    int result;
  } cases[] = {
      {"writable file", [&] { WriteWholeFile(target, "old"); }, 1},
      {"read-only file",
       [&] {
         WriteWholeFile(target, "old");
         fs::permissions(target, fs::perms::owner_read);
       },
       UncompressOutputNotCreated},
      {"directory", [&] { fs::create_directory(target); }, UncompressOutputNotCreated},
      {"link leading nowhere", [&] { fs::create_symlink(dest / "nowhere", target); }, 1},
      {"nothing", [] {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    fs::create_directory(dest);
    c.make();
    EXPECT_EQ(Uncompress("one.zip"), c.result) << log.All();
    if (c.result == 1) {
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(ReadWholeFile(target), expected);
    } else {
      EXPECT_TRUE(log.Has("Error opening " + target.string() + " for writing"));
    }
    // Nothing but what stood there, or the member.
    EXPECT_EQ(EntryCount(dest), 1u);
  }
}

TEST_F(UncompressFilesTest, DestinationChecks) {
  PythonArchive("one.zip", "[('one.txt', b'1', b'')]");
  WriteWholeFile(root.path() / "plainfile", "");
  fs::create_directory(root.path() / "readonly");
  fs::permissions(root.path() / "readonly", fs::perms(0555));
  struct Case {
    std::string destination;
    int result;
    std::string line;
  } cases[] = {
      {(root.path() / "missing").string(), UncompressNotADirectoryName,
       "Error: destination \"" + (root.path() / "missing").string() +
           "\" isn't a valid directory name"},
      {(root.path() / "plainfile").string(), UncompressNotADirectoryName,
       "Error: destination \"" + (root.path() / "plainfile").string() +
           "\" isn't a valid directory name"},
      {"", UncompressNotADirectoryName, "Error: destination \"\" isn't a valid directory name"},
      {(root.path() / "readonly").string(), UncompressDestinationReadOnly,
       "Error: destination directory " + (root.path() / "readonly").string() + " is read-only"},
      {std::string(260, 'x'), UncompressUnpackingFailed,
       "Error: path \"" + std::string(260, 'x') + "/\" is longer than 260 characters"},
  };
  for (const Case& c : cases) {
    RecordingLog caseLog;
    EXPECT_EQ(UncompressFiles(archives.string(), "one.zip", c.destination, caseLog), c.result);
    EXPECT_EQ(caseLog.lines, std::vector<std::string>{c.line});
  }
  // A trailing '/' names the same directory on Linux.
  EXPECT_EQ(Uncompress("one.zip", dest.string() + "/"), 1) << log.All();
  EXPECT_EQ(ReadWholeFile(dest / "one.txt"), "1");
}

TEST_F(UncompressFilesTest, ArchiveProblems) {
  WriteWholeFile(archives / "notzip.zip", "this is not an archive at all, just text");
  PythonArchive("empty.zip", "[]");
  PythonArchive("longname.zip", "[('" + std::string(260, 'n') + "', b'x', b'')]");
  struct Case {
    std::string name;
    int result;
    std::string line;
  } cases[] = {
      {"missing.zip", UncompressArchiveNotOpened,
       "Error opening compressed archive file " + (archives / "missing.zip").string()},
      {"notzip.zip", UncompressArchiveNotOpened,
       "Error opening compressed archive file " + (archives / "notzip.zip").string()},
      {"longname.zip", UncompressUnpackingFailed,
       "Error: path \"" + std::string(260, 'n') + "\" is longer than 259 characters"},
      // minizip takes an archive without members for no archive at all
      {"empty.zip", UncompressArchiveNotOpened,
       "Error opening compressed archive file " + (archives / "empty.zip").string()},
  };
  for (const Case& c : cases) {
    RecordingLog caseLog;
    EXPECT_EQ(UncompressFiles(archives.string(), c.name, dest.string(), caseLog), c.result)
        << c.name;
    EXPECT_TRUE(caseLog.Has(c.line)) << caseLog.All();
  }
  EXPECT_TRUE(fs::is_empty(dest));
}

// The central directory of `archive` (one made by CraftedArchive) with
// `entries` appended to it: entries of another archive's central directory,
// each pointing at `offset` of this one.
std::string WithMoreEntries(std::string archive, const std::vector<std::string>& entries,
                            std::uint32_t offset) {
  auto get = [](const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
      value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
  };
  auto put = [](std::string& bytes, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const std::size_t end = archive.size() - 22;
  std::string record = archive.substr(end);
  archive.resize(end);
  for (std::string entry : entries) {
    put(entry, 42, offset, 4);  // the local header's offset
    archive += entry;
  }
  put(record, 8, get(record, 8, 2) + static_cast<std::uint32_t>(entries.size()), 2);
  put(record, 10, get(record, 10, 2) + static_cast<std::uint32_t>(entries.size()), 2);
  put(record, 12, static_cast<std::uint32_t>(archive.size() - get(record, 16, 4)), 4);
  return archive + record;
}

// The one central directory entry of an archive made by CraftedArchive.
std::string CentralEntry(const std::string& archive) {
  const std::size_t end = archive.size() - 22;
  std::uint32_t start = 0;
  for (int i = 3; i >= 0; --i)
    start = (start << 8) | static_cast<std::uint8_t>(archive[end + 16 + i]);
  return archive.substr(start, end - start);
}

// Entries whose data overlap those of an entry before them are refused, as
// unzip refuses them: a few kilobytes could otherwise fill a disk.
TEST_F(UncompressFilesTest, MembersWhoseDataOverlapAreRefused) {
  const std::string content = test::TextContent(100000, 5);
  auto one = [](const std::string& name, const std::string& data, bool deflated) {
    test::CraftedMember member;
    member.name = name;
    member.content = data;
    member.deflated = deflated;
    return test::CraftedArchive({member});
  };
  // Three entries sharing one local header.
  std::string shared = WithMoreEntries(
      one("a.txt", content, true),
      {CentralEntry(one("b.txt", content, true)), CentralEntry(one("c.txt", content, true))}, 0);
  // An entry whose local header and data stand inside another's stored data.
  const std::string inner = one("inner.txt", "inside", true);
  const std::string innerLocal = inner.substr(0, inner.size() - 22 - CentralEntry(inner).size());
  std::string nested =
      WithMoreEntries(one("outer.bin", innerLocal + content, false), {CentralEntry(inner)}, 30 + 9);
  WriteWholeFile(archives / "shared.zip", shared);
  WriteWholeFile(archives / "nested.zip", nested);
  struct Case {
    std::string archive;
    std::string written;
    std::string refused;
  } cases[] = {
      {"shared.zip", "a.txt", "b.txt"},
      {"nested.zip", "outer.bin", "inner.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto unzip = RunCommand("unzip -t " + Quoted((archives / c.archive).string()));
    EXPECT_NE(unzip.exitCode, 0) << unzip.output;
    fs::remove_all(dest);
    fs::create_directory(dest);
    RecordingLog caseLog;
    EXPECT_EQ(UncompressFiles(archives.string(), c.archive, dest.string(), caseLog),
              UncompressMemberNotOpened);
    const std::vector<std::string> last = {"Error: the data of " + c.refused +
                                               " overlap another member's in " +
                                               (archives / c.archive).string(),
                                           "Error opening " + c.refused + " in zip archive"};
    ASSERT_GE(caseLog.lines.size(), 2u) << caseLog.All();
    EXPECT_EQ(std::vector<std::string>(caseLog.lines.end() - 2, caseLog.lines.end()), last);
    EXPECT_EQ(EntryCount(dest), 1u);
    EXPECT_TRUE(fs::exists(dest / c.written));
  }
}

TEST_F(UncompressFilesTest, ArchiveThatIsNoRegularFileIsRefusedWithoutWaiting) {
  // A named pipe never sends a byte; a device never ends.
  test::Fifo fifo(archives / "pipe.zip");
  fs::create_symlink("/dev/zero", archives / "zero.zip");
  for (const std::string name : {"pipe.zip", "zero.zip"}) {
    SCOPED_TRACE(name);
    RecordingLog caseLog;
    int result = 0;
    EXPECT_TRUE(test::EndsWithin(
        5000, [&] { result = UncompressFiles(archives.string(), name, dest.string(), caseLog); },
        [&] { fifo.Release(); }));
    EXPECT_EQ(result, UncompressArchiveNotOpened);
    EXPECT_EQ(caseLog.lines, std::vector<std::string>{"Error opening compressed archive file " +
                                                      (archives / name).string()});
  }
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(UncompressFilesTest, DataPastTheDeclaredSizeAreNeverWritten) {
  const std::string zeros(8 << 20, '\0');
  // The small deflated members are inflated whole by a worker, the stored
  // one is copied by the request's thread, and the one of joined chunks
  // that declares more than a worker inflates whole is inflated in pieces.
  struct Case {
    const char* what;
    test::CraftedMember member;
  } cases[] = {
      {"deflated, 10 bytes declared", {"big.bin", zeros, true, 10, false}},
      {"stored, 10 bytes declared", {"big.bin", zeros.substr(0, 1 << 20), false, 10, false}},
      {"deflated Zip64, 10 bytes declared", {"big.bin", zeros, true, 10, true}},
      {"one byte more than declared", {"big.bin", zeros.substr(0, 300001), true, 300000, false}},
      {"joined 4 MiB chunks, 10 MiB declared",
       {"big.bin", std::string(20 << 20, '\0'), true, 10 << 20, false, 4 << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(archives / "lying.zip", test::CraftedArchive({c.member}));
    fs::remove_all(dest);
    fs::create_directory(dest);
    WriteWholeFile(dest / "big.bin", "the good old file");
    // No file of the child may grow past the declared size: the first write
    // beyond it would end the child with SIGXFSZ.
    const rlim_t declared = *c.member.declaredSize;
    test::ChildProcess child([&](const test::ChildProcess::Ready&) {
      rlimit none{0, 0};
      rlimit limit{declared, declared};
      setrlimit(RLIMIT_CORE, &none);
      setrlimit(RLIMIT_FSIZE, &limit);
      int result = Uncompress("lying.zip");
      bool logged = log.Has("Error writing uncompressed file " + (dest / "big.bin").string());
      return result == UncompressWriteFailed && logged ? 0 : 1;
    });
    EXPECT_EQ(child.Wait(30000), 0);
    EXPECT_EQ(ReadWholeFile(dest / "big.bin"), "the good old file");
    EXPECT_EQ(EntryCount(dest), 1u);  // no temporary file left
  }
}

TEST_F(UncompressFilesTest, MemberLargerThanTheFreeSpaceIsNotBegun) {
  struct statvfs disk {};
  ASSERT_EQ(statvfs(dest.c_str(), &disk), 0);
  const std::uint64_t freeBytes = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  // The sizes are only declared: the data are a few bytes.
  const std::uint64_t declared[] = {freeBytes + (1ULL << 30), 1ULL << 60};
  for (std::uint64_t size : declared) {
    SCOPED_TRACE(size);
    WriteWholeFile(archives / "huge.zip",
                   test::CraftedArchive({{"small.txt", "fits", true, std::nullopt, false},
                                         {"dir/huge.bin", "tiny", true, size, true}}));
    fs::remove_all(dest);
    fs::create_directory(dest);
    RecordingLog caseLog;
    EXPECT_EQ(UncompressFiles(archives.string(), "huge.zip", dest.string(), caseLog),
              UncompressOutputNotCreated);
    const std::string outPath = (dest / "huge.bin").string();
    ASSERT_EQ(caseLog.lines.size(), 3u) << caseLog.All();
    const std::string reason = "Error: not enough free space for " + outPath + ": " +
                               std::to_string(size) + " bytes declared, ";
    EXPECT_EQ(caseLog.lines[1].rfind(reason, 0), 0u) << caseLog.lines[1];
    EXPECT_TRUE(caseLog.lines[1].ends_with(" bytes free")) << caseLog.lines[1];
    EXPECT_EQ(caseLog.lines[2], "Error opening " + outPath + " for writing");
    // The member before it stays; of this one nothing is there.
    EXPECT_EQ(ReadWholeFile(dest / "small.txt"), "fits");
    EXPECT_EQ(EntryCount(dest), 1u);
  }
}

// In a child process: a tmpfs of `size` mounted on `where` in a user and
// mount namespace of the child's own, so that no privilege is needed and
// nothing outside sees it. False where the system allows no such thing.
bool MountFileSystemOfItsOwn(const fs::path& where, const char* size) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  WriteWholeFile("/proc/self/setgroups", "deny");
  WriteWholeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  WriteWholeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", where.c_str(), "tmpfs", 0, size) == 0;
}

// A file system of 1 MiB of its own, mounted in a child's own mount
// namespace, so that a member's real size is more than the space free,
// whichever way it is written.
TEST_F(UncompressFilesTest, MemberLargerThanASmallFileSystemIsNotBegun) {
  const std::string zeros(10 << 20, '\0');
  struct Case {
    const char* what;
    test::CraftedMember member;
  } cases[] = {
      {"inflated whole by a worker",
       {"big.bin", zeros.substr(0, 2 << 20), true, std::nullopt, false}},
      {"stored", {"big.bin", zeros.substr(0, 2 << 20), false, std::nullopt, false}},
      {"inflated in pieces", {"big.bin", zeros, true, std::nullopt, false, 4 << 20}},
  };
  constexpr int cannotMount = 77;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(
        archives / "big.zip",
        test::CraftedArchive({{"small.txt", "fits", true, std::nullopt, false}, c.member}));
    fs::remove_all(dest);
    fs::create_directory(dest);
    test::ChildProcess child([&](const test::ChildProcess::Ready&) {
      if (!MountFileSystemOfItsOwn(dest, "size=1m")) return cannotMount;
      RecordingLog childLog;
      int result = UncompressFiles(archives.string(), "big.zip", dest.string(), childLog);
      const std::string outPath = (dest / "big.bin").string();
      const bool told = childLog.lines.size() == 3 &&
                        childLog.lines[1].starts_with(
                            "Error: not enough free space for " + outPath + ": " +
                            std::to_string(c.member.content.size()) + " bytes declared, ") &&
                        childLog.lines[2] == "Error opening " + outPath + " for writing";
      const bool kept = ReadWholeFile(dest / "small.txt") == "fits" && EntryCount(dest) == 1;
      if (!told) std::fprintf(stderr, "%s", childLog.All().c_str());
      return result == UncompressOutputNotCreated && told && kept ? 0 : 1;
    });
    int exitCode = child.Wait(30000);
    if (exitCode == cannotMount) GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(exitCode, 0);
  }
}

// Members written ahead by the workers leave room for every member before
// them: on a file system of 24 MiB, a stored member of 12 MiB (written at
// its turn) and five of 7 MiB (inflated whole by the workers), the first
// two are always written and the third is the one refused, with one worker
// or two, run after run.
TEST_F(UncompressFilesTest, FreeSpaceIsSeenByTheMembersInTheirOrder) {
  std::vector<test::CraftedMember> members(6);
  members[0].name = "first.bin";
  members[0].content = test::RandomContent(12 << 20, 9);
  members[0].deflated = false;
  for (int i = 1; i < 6; ++i) {
    members[i].name = "m" + std::to_string(i) + ".bin";
    members[i].content = std::string(7 << 20, static_cast<char>('a' + i));
  }
  WriteWholeFile(archives / "tight.zip", test::CraftedArchive(members));
  constexpr int cannotMount = 77;
  test::ChildProcess child([&](const test::ChildProcess::Ready&) {
    if (!MountFileSystemOfItsOwn(dest, "size=24m")) return cannotMount;
    const std::string refused = (dest / "m2.bin").string();
    int failures = 0;
    for (const char* threads : {"1", "2"}) {
      setenv("TOLVANE_FILE_THREADS", threads, 1);
      for (int run = 0; run < 5; ++run) {
        for (const auto& entry : fs::directory_iterator(dest)) fs::remove(entry.path());
        RecordingLog runLog;
        int result = UncompressFiles(archives.string(), "tight.zip", dest.string(), runLog);
        const bool told =
            runLog.lines.size() == 3 &&
            runLog.lines[1].starts_with("Error: not enough free space for " + refused + ": " +
                                        std::to_string(7 << 20) + " bytes declared, ") &&
            runLog.lines[2] == "Error opening " + refused + " for writing";
        const bool written = EntryCount(dest) == 2 &&
                             ReadWholeFile(dest / "first.bin") == members[0].content &&
                             ReadWholeFile(dest / "m1.bin") == members[1].content;
        if (result != UncompressOutputNotCreated || !told || !written) {
          std::fprintf(stderr, "threads %s, run %d: %d\n%s", threads, run, result,
                       runLog.All().c_str());
          ++failures;
        }
      }
    }
    return failures == 0 ? 0 : 1;
  });
  int exitCode = child.Wait(120000);
  if (exitCode == cannotMount) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(exitCode, 0);
}

TEST_F(UncompressFilesTest, DamagedArchivesFailCleanly) {
  WriteWholeFile(source / "a.txt", test::TextContent(40000, 1));
  WriteWholeFile(source / "b.bin", test::RandomContent(3000, 2));
  WriteWholeFile(source / "c.txt", "short");
  RecordingLog packLog;
  ASSERT_EQ(CompressFiles(source.string(), "*", archives.string(), "good.zip", packLog), 3);
  const std::string good = ReadWholeFile(archives / "good.zip");
  // Every damage is either noticed (a negative code) or harmless (the
  // bytes it changed are not checked, like a time stamp); no file is left
  // half written, nothing lands outside the destination.
  std::vector<std::string> damaged;
  for (std::size_t at = 0; at < good.size(); at += 13) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    damaged.push_back(flipped);
  }
  for (std::size_t length = 0; length < good.size(); length += 97) {
    damaged.push_back(good.substr(0, length));
  }
  for (const std::string& bytes : damaged) {
    WriteWholeFile(archives / "damaged.zip", bytes);
    fs::remove_all(dest);
    fs::create_directory(dest);
    RecordingLog caseLog;
    int result = Uncompress("damaged.zip");
    EXPECT_TRUE(result == 3 || (result < 0 && result >= -24)) << result;
    for (const auto& entry : fs::directory_iterator(dest)) {
      EXPECT_EQ(entry.path().filename().string().rfind(".tolvane-", 0), std::string::npos);
    }
    EXPECT_EQ(EntryCount(root.path()), 3u);
  }
}

TEST(NtfsTimes, MalformedExtraFieldsAreNotReadPastTheirEnd) {
  FileTimes times;
  times.lastWrite = 1;
  times.lastAccess = 2;
  times.creation = 3;
  auto block = MakeNtfsTimeBlock(times);
  FileTimes read;
  ASSERT_TRUE(FindNtfsTimes(block.data(), block.size(), read));
  EXPECT_EQ(read.lastWrite, 1u);
  EXPECT_EQ(read.lastAccess, 2u);
  EXPECT_EQ(read.creation, 3u);
  for (std::size_t size = 0; size < block.size(); ++size) {
    std::vector<std::uint8_t> cut(block.begin(), block.begin() + static_cast<long>(size));
    EXPECT_FALSE(FindNtfsTimes(cut.data(), cut.size(), read)) << size;
  }
  auto wrongSize = block;
  wrongSize[10] = 16;  // attribute size other than 24
  EXPECT_FALSE(FindNtfsTimes(wrongSize.data(), wrongSize.size(), read));
  auto tooLong = block;
  tooLong[2] = 200;  // claims more than the field holds
  EXPECT_FALSE(FindNtfsTimes(tooLong.data(), tooLong.size(), read));
}

}  // namespace
}  // namespace tolvane
