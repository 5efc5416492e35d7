// The file-service requests through a real Tolvane process: each one's
// result line, with its count and elapsed time, and its failure line.
#include <gtest/gtest.h>

#include "station.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

// The request's result line: the last line before "Error from operation".
std::string ResultLine(Station& station, const CMessage& reply) {
  int at = station.WaitForLine(std::string("* Received message from Drovan: op=") +
                               OpName(Tolvane, reply.op) + "  serial=" +
                               std::to_string(reply.serial));
  if (at < 0) return "(no received line)";
  int end = station.WaitForLine("Error from operation=" + std::to_string(reply.result), at);
  if (end <= at + 1) return "(none)";
  return station.LogLines()[end - 1];
}

TEST(ShellFileServices, EveryFileRequestWithItsResultLine) {
  Station station;
  station.WriteControl({NetworkLine("archive", "sftp:127.0.0.1:1")});
  station.CreateArea();
  station.StartAndWaitReady();

  fs::path in = station.Scratch() / "in";
  fs::path zips = station.Scratch() / "zips";
  fs::path out = station.Scratch() / "out";
  fs::path copies = station.Scratch() / "copies";
  fs::path moved = station.Scratch() / "moved";
  for (const fs::path& p : {in, zips, out, copies, moved}) fs::create_directories(p);
  for (int i = 0; i < 3; ++i)
    WriteWholeFile(in / ("frame" + std::to_string(i) + ".fit"), std::string(1000 + i, 'a' + i));
  WriteWholeFile(in / "notes.txt", "notes");
  // A named pipe in place of an archive is refused at once; Tolvane goes on
  // with the next request instead of waiting for a writer.
  Fifo pipe(zips / "pipe.zip");

  struct Case {
    std::int32_t op;
    std::vector<std::string> strings;
    std::string line;
  } cases[] = {
      {OpCompressFile, {in.string(), "*.fit", zips.string(), "night.zip"},
       "File compress of 3 files took 00:00:00"},
      {OpCompressFile, {in.string(), "*.none", zips.string(), "empty.zip"},
       "File compress of -8 files took 00:00:00"},
      {OpUncompressFile, {zips.string(), "night.zip", out.string()},
       "File uncompress of 3 files took 00:00:00"},
      {OpUncompressFile, {zips.string(), "absent.zip", out.string()}, "File uncompress error "},
      {OpUncompressFile, {zips.string(), "pipe.zip", out.string()}, "File uncompress error "},
      {OpCopyFile, {out.string(), "frame?.fit", copies.string()},
       "File copy of 3 files took 00:00:00"},
      {OpDeleteFile, {copies.string(), "frame2*"}, "File delete of 1 files took 00:00:00"},
      {OpMoveFile, {copies.string(), "*", moved.string()}, "File move of 2 files took 00:00:00"},
      {OpMoveFile, {(station.Scratch() / "nowhere").string(), "*", moved.string()},
       "File move error "},
      {OpDeleteFile, {out.string(), "*.fit"}, "File delete of 3 files took 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OpName(Tolvane, c.op) + std::string(" ") + c.strings[1]);
    CMessage reply = station.Call(c.op, c.strings);
    EXPECT_EQ(reply.result, 0);
    std::string line = ResultLine(station, reply);
    if (c.line.back() == ' ') {  // an error line: the code is the service's
      EXPECT_EQ(line.rfind(c.line + "-", 0), 0u) << line;
    } else {
      EXPECT_EQ(line, c.line);
    }
  }
  EXPECT_TRUE(fs::exists(zips / "night.zip"));
  EXPECT_FALSE(fs::exists(zips / "empty.zip"));
  EXPECT_EQ(ReadWholeFile(moved / "frame1.fit"), std::string(1001, 'b'));
  EXPECT_FALSE(fs::exists(moved / "frame2.fit"));
  EXPECT_TRUE(fs::is_empty(copies));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(ShellFileServices, TextLongerThanTheBufferIsRefused) {
  Station station;
  station.WriteControl({NetworkLine("archive", "sftp:127.0.0.1:1")});
  station.CreateArea();
  station.StartAndWaitReady();
  fs::path in = station.Scratch() / "in";
  fs::create_directories(in);
  WriteWholeFile(in / "keep.dat", "keep");
  // A delete whose text runs past 555 bytes: nothing is deleted.
  CMessage reply = station.Call(OpDeleteFile, {in.string(), std::string(600, '*')});
  EXPECT_EQ(reply.result, 0);
  std::string line = ResultLine(station, reply);
  EXPECT_EQ(line.rfind("File delete error -", 0), 0u) << line;
  EXPECT_TRUE(fs::exists(in / "keep.dat"));
  // Still serving.
  EXPECT_EQ(station.Call(OpNoOp).result, 0);
}

}  // namespace
}  // namespace tolvane::test
