// A member of 4 GiB and more is written as Zip64 and read back by
// independent tools and by UncompressFiles. Slow: it deflates and
// inflates 4 GiB (a sparse file, so the disk holds little of it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "files/compressfiles.h"
#include "files/uncompressfiles.h"
#include "filestestsupport.h"
#include "testsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::Quoted;
using test::RecordingLog;
using test::RunCommand;

TEST(Zip64, MemberOfFourGibibytesAndMore) {
  test::TempDir dir;
  fs::path source = dir / "source";
  fs::path dest = dir / "dest";
  fs::create_directories(source);
  fs::create_directories(dest);
  // This comes to 4294979589 bytes, past what a 32-bit field can hold. A size cut to 32 bits would
  // show up as 12293 and fail the comparisons below.
  const std::uintmax_t size = (std::uintmax_t{1} << 32) + 4096 * 3 + 5;
  {
    std::ofstream big(source / "big.bin", std::ios::binary);
    big << "head of the file";
  }
  // Growing the file leaves a hole that reads as zeros. The 16 bytes held back are the length of
  // the tail text, so the append ends exactly at size.
  fs::resize_file(source / "big.bin", size - 16);
  {
    // Append mode is needed: a plain binary output stream would truncate the file to nothing
    // first.
    std::ofstream tail(source / "big.bin", std::ios::binary | std::ios::app);
    tail << "tail of the file";
  }
  ASSERT_EQ(fs::file_size(source / "big.bin"), size);
  test::WriteWholeFile(source / "small.txt", "after the big one");

  RecordingLog log;
  // The archive goes beside source, not into it, so "*" cannot match the archive itself.
  ASSERT_EQ(CompressFiles(source.string(), "*", dir.str(), "big.zip", log), 2) << log.All();
  fs::path archive = dir / "big.zip";
  auto unzip = RunCommand("unzip -t " + Quoted(archive.string()));
  EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
  auto python = RunCommand(
      "/usr/bin/python3 -c 'import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist(): print(i.filename.rsplit(\"/\",1)[1], i.file_size)' " +
      Quoted(archive.string()));
  EXPECT_EQ(python.output, "big.bin " + std::to_string(size) + "\nsmall.txt 17\n");
  // grep -c prints 0 when nothing matches, so any other count means Zip64 records are present.
  auto details = RunCommand("zipdetails " + Quoted(archive.string()) + " | grep -c 'ZIP64'");
  EXPECT_NE(details.output, "0\n");

  ASSERT_EQ(UncompressFiles(dir.str(), "big.zip", dest.string(), log), 2) << log.All();
  EXPECT_EQ(fs::file_size(dest / "big.bin"), size);
  // These bytes lie beyond the 4 GiB mark, so they show that the inflated data, not just its
  // length, is right there.
  auto tail = RunCommand("tail -c 16 " + Quoted((dest / "big.bin").string()));
  EXPECT_EQ(tail.output, "tail of the file");
  EXPECT_EQ(test::ReadWholeFile(dest / "small.txt"), "after the big one");
}

}  // namespace
}  // namespace tolvane
