// Outside text through a real Tolvane process: request texts with line
// breaks and terminal sequences, sent with the coordinator tool, cannot add
// a line to the log or reach standard output raw, while the request itself
// works on the raw text.
#include <gtest/gtest.h>

#include <algorithm>

#include "process.h"
#include "station.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

TEST(ShellOutsideText, RequestTextsCannotForgeLogLines) {
  Station station;
  station.WriteControl({NetworkLine("archive", "sftp:127.0.0.1:1")});
  station.CreateArea();
  station.StartAndWaitReady();

  const fs::path in = station.Scratch() / "in";
  const fs::path out = station.Scratch() / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  const std::string forged = "* Received message from Drovan: op=DeleteFile  serial=999";
  const std::string newlineName = "x\n08:00:00 " + forged;
  const std::string terminalName = "\x1B]0;owned\x07gone.dat";
  WriteWholeFile(in / newlineName, "frame");
  WriteWholeFile(in / terminalName, "gone");

  struct Case {
    std::vector<std::string> arguments;
    std::string line;  // the request's first line, as the log holds it
    std::string result;
  } cases[] = {
      {{"CompressFile", "--arg", in.string(), "--arg", newlineName, "--arg", out.string(), "--arg",
        "a.zip"},
       "File compress of \"" + in.string() + "/x\\n08:00:00 " + forged + "\" to \"" + out.string() +
           "/a.zip\" begun",
       "File compress of 1 files took 00:00:00"},
      {{"DeleteFile", "--arg", in.string(), "--arg", terminalName},
       "File delete of \"" + in.string() + "/\\x1B]0;owned\\x07gone.dat\" begun",
       "File delete of 1 files took 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    std::vector<std::string> arguments = {"send"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    for (const char* option : {"--ack", "--reply", "--timeout", "30"}) arguments.push_back(option);
    ProgramResult sent = RunProgram(BuiltProgram("yarrowby"), arguments, 60);
    ASSERT_EQ(sent.exitCode, 0) << sent.errors;
    const int at = station.WaitForLine(c.line);
    ASSERT_GE(at, 0) << station.Output();
    EXPECT_EQ(station.WaitForLine(c.result, static_cast<std::size_t>(at)), at + 1);
  }
  // The operations used the raw names: the one file was packed, the other
  // deleted.
  EXPECT_TRUE(fs::exists(out / "a.zip"));
  EXPECT_FALSE(fs::exists(in / terminalName));
  EXPECT_TRUE(fs::exists(in / newlineName));

  station.Call(OpLogClose);
  const std::vector<std::string> logLines = station.LogLines();
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [&](const std::string& line) { return line.rfind(forged, 0) == 0; }),
            0);
  EXPECT_EQ(station.Output().find('\x1B'), std::string::npos);
  std::vector<fs::path> files = station.LogFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string file = ReadWholeFile(files[0]);
  EXPECT_EQ(file.find('\x1B'), std::string::npos);
  EXPECT_EQ(file.find("\n08:00:00 " + forged), std::string::npos);
  EXPECT_NE(file.find(cases[0].line + "\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::test
