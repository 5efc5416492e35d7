// Outside text in log lines: control bytes written escaped, a backslash
// doubled only where it would read as an escape, and the program's own
// texts untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "logtestsupport.h"
#include "testsupport.h"

namespace tolvane {
namespace {

using test::RecordingClipboard;
using test::SteppingClock;
using test::TempDir;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// How a reader of the log takes one outside text back, as docs/log.md says:
// a run of backslashes before n, r, t or x and two hex digits stands for
// half as many backslashes, and when the run is odd its last backslash
// starts an escape; any other backslash is itself.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] == '\\') ++end;
    const std::size_t run = end - i;
    const char next = end < text.size() ? text[end] : '\0';
    const bool hexEscape =
        next == 'x' && end + 2 < text.size() && IsHex(text[end + 1]) && IsHex(text[end + 2]);
    if (next != 'n' && next != 'r' && next != 't' && !hexEscape) {
      out.append(run, '\\');
      i = end;
      continue;
    }
    out.append(run / 2, '\\');
    i = end;
    if (run % 2 == 0) continue;  // the letter is itself
    if (next == 'n') out.push_back('\n');
    if (next == 'r') out.push_back('\r');
    if (next == 't') out.push_back('\t');
    if (hexEscape) {
      out.push_back(static_cast<char>(std::stoi(text.substr(end + 1, 2), nullptr, 16)));
      i += 2;
    }
    ++i;
  }
  return out;
}

class LogEscapeTest : public ::testing::Test {
 protected:
  LogEscapeTest() : log(clock.Clock()) {
    log.State().current.directory = dir.str();
    log.State().current.fileName = "run.txt";
    log.SetClipboard(&clipboard);
  }
  // The text of the line one Log call made.
  template <typename... Args>
  std::string Logged(const char* format, Args... args) {
    log.Log(format, args...);
    return log.Line(log.LineCount() - 1).text;
  }

  TempDir dir;
  SteppingClock clock;
  RecordingClipboard clipboard;
  RunningLog log;
};

TEST_F(LogEscapeTest, OutsideTextIsWrittenInTheEscapeForm) {
  const struct {
    std::string outside;
    std::string logged;
  } cases[] = {
      {"frame1.fit", "frame1.fit"},
      {"x\n08:00:00 * Received", "x\\n08:00:00 * Received"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"\x1B[2J\x1B[31mred", "\\x1B[2J\\x1B[31mred"},
      {std::string("\x01\x1F\x7F", 3), "\\x01\\x1F\\x7F"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},  // 8-bit text above 0x7F stays
      // Backslashes: doubled only where they would start an escape.
      {"C:\\data\\new\\frame1.fit", "C:\\data\\\\new\\frame1.fit"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"dir\\", "dir\\"},
      {"a\\tb", "a\\\\tb"},
      {"a\\rb", "a\\\\rb"},
      {"\\x1B", "\\\\x1B"},
      {"\\x1g \\xyz \\x4", "\\x1g \\xyz \\x4"},
      {"two\\\\next", "two\\\\\\\\next"},
      {"a\\\nb", "a\\\\\\nb"},
      {"\\", "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(Logged("%s", c.outside.c_str()), c.logged);
    EXPECT_EQ(Unescape(c.logged), c.outside);
  }
}

TEST_F(LogEscapeTest, EveryConversionOfOutsideTextIsEscaped) {
  const struct {
    std::string logged, expected;
  } cases[] = {
      {Logged("%c", '\n'), "\\n"},
      {Logged("%c", '\\'), "\\"},
      {Logged("[%5s]", "\x1B"), "[    \\x1B]"},  // the width counts the byte
      {Logged("[%-4s]", "\t"), "[\\t   ]"},
      {Logged("%.*s", 3, "abc\ndef"), "abc"},
      {Logged("%.*s|", 5, "ab\ncdef"), "ab\\ncd|"},
      {Logged("%.2s", "\r\r\r"), "\\r\\r"},
      {Logged("%s and %s", "a\nb", "c\nd"), "a\\nb and c\\nd"},
      {Logged("%d %s %zu %c %x", -7, "x\ty", static_cast<std::size_t>(9), '\x7F', 255u),
       "-7 x\\ty 9 \\x7F ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.logged, c.expected);
}

TEST_F(LogEscapeTest, NoOutsideTextCanMakeAnAmbiguousOrRawLine) {
  // Every text of up to four bytes over the bytes that matter reads back as
  // itself and holds no control byte.
  const std::string alphabet = std::string("\\nrtxA1\n\x1B", 9);
  std::vector<std::string> texts = {""};
  for (std::size_t length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& text : texts)
      if (text.size() == length - 1)
        for (char c : alphabet) longer.push_back(text + c);
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const std::string& text : texts) {
    const std::string logged = Logged("%s", text.c_str());
    ASSERT_EQ(Unescape(logged), text) << logged;
    for (unsigned char c : logged) ASSERT_TRUE(c >= 0x20 && c != 0x7F) << logged;
  }
}

TEST_F(LogEscapeTest, ProgramsOwnLinesAreUnchanged) {
  // The formats of the tree with ordinary outside texts give what printf
  // gives, byte for byte, backslashes of the format included.
  auto printed = [](const char* format, auto... args) {
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    return std::string(text);
  };
  const char* sent = "Sent file %s to \\\\%s\\%s\\%s  Serial=%d";
  const char* received = "* Received message from %s: op=%s%s  serial=%d";
  const char* listing = "%2d%c Name = \"%s\"  Protocol = %s";
  const char* noFiles = "No files matching %.*s found in directory %.*s";
  const char* tooLong = "Error: path \"%.*s\" is longer than %zu characters";
  const char* opened = "Log file open: %s  %s";
  const std::size_t capacity = 259;
  EXPECT_EQ(Logged(sent, "/data/a.dat", "archive", "in\\coming", "a.dat", 12),
            printed(sent, "/data/a.dat", "archive", "in\\coming", "a.dat", 12));
  EXPECT_EQ(Logged(received, "Drovan", "DeleteFile", "", 999),
            printed(received, "Drovan", "DeleteFile", "", 999));
  EXPECT_EQ(Logged(listing, 3, '*', "home", "sftp"), printed(listing, 3, '*', "home", "sftp"));
  EXPECT_EQ(Logged(noFiles, 5, "*.fitx", 4, "/in/"), printed(noFiles, 5, "*.fitx", 4, "/in/"));
  EXPECT_EQ(Logged(tooLong, 3, "/abc", capacity), printed(tooLong, 3, "/abc", capacity));
  EXPECT_EQ(Logged(opened, "Tolvane", "/var/log \\ Tolvane.txt"),
            printed(opened, "Tolvane", "/var/log \\ Tolvane.txt"));
  // Every kind of conversion, in a line whose backslash makes it take the
  // conversion-by-conversion road.
  const char* kinds = "\\%s: 100%% in %5.1f s, %ld of %lld, %p %hhd %jd %tu %Lg [%-*d] [%*s] %#o";
  const void* pointer = &capacity;
  const std::intmax_t maximum = -5;
  const std::ptrdiff_t difference = 6;
  EXPECT_EQ(
      Logged(kinds, "n", 2.25, 7L, 8LL, pointer, 'A', maximum, difference, 1.5L, 4, 3, -3, "a", 8u),
      printed(kinds, "n", 2.25, 7L, 8LL, pointer, 'A', maximum, difference, 1.5L, 4, 3, -3, "a",
              8u));
}

TEST_F(LogEscapeTest, ForgedLineReachesNoSinkRaw) {
  std::vector<std::string> echoed;
  log.SetEcho([&echoed](std::string_view line) { echoed.emplace_back(line); });
  log.Log("File compress of \"%s\" begun", "x\n08:00:00 * Received message from Drovan");
  log.CloseLog("TOLVANE");

  const std::string text = "File compress of \"x\\n08:00:00 * Received message from Drovan\" begun";
  ASSERT_EQ(echoed.size(), 3u);  // the line, the end line, the marker
  EXPECT_EQ(echoed[0], "09:40:34 " + text);
  ASSERT_EQ(clipboard.texts.size(), 1u);
  EXPECT_EQ(clipboard.texts[0],
            "-------- TOLVANE LOG --------\n09:40:34 " + text + "\n09:40:34 * END OF LOG *\n");
  EXPECT_EQ(test::ReadWholeFile(dir / "run.txt"),
            "09:40:34 " + text + "\n09:40:34 * END OF LOG *\n");
}

TEST_F(LogEscapeTest, UnwritableFileLineNamesTheDirectoryEscaped) {
  log.State().current.directory = dir.str() + "/no\nsuch";
  for (std::size_t i = 0; i <= LogBatchLines; ++i) log.Log("line");
  ASSERT_EQ(log.LineCount(), 3u);
  EXPECT_EQ(log.Line(1).text, "Log file " + dir.str() +
                                  "/no\\nsuch/run.txt could not be written: No such file or "
                                  "directory");
}

}  // namespace
}  // namespace tolvane
