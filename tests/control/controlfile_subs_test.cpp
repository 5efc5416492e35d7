// The loader: cipher and checksum against published values, and control
// files whose network section was encrypted by the openssl command line and
// checksummed by Python's zlib (make_control_file.py), not by our code.
#include "control/controlfile_subs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "controltestsupport.h"
#include "testsupport.h"

namespace tolvane {
namespace {

using test::MakeForeignControlFile;
using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

// Tests the control file loader from its parts up to whole files. Cipher, checksum, key derivation
// and line splitting run on fixed inputs first; after them LoadControlLines and LoadControlText
// take complete control files. ForeignText builds one encrypted file from kPlainFile, and the
// tables of accepted and refused forms edit a copy of its text, write it to a fresh directory and
// load it. A load is judged by its result code, its lines and, where opening failed, its cause.
// Plain lines precede the decrypted ones in the result, and several cases rely on that order to
// find the network lines.
std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // Takes whole pairs only: an odd last digit is left out, so "abc" gives the single byte 0xAB.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// Changes the first occurrence only. If there is none, the test is marked as failed and the text
// comes back unedited; an ASSERT would not compile here, because it needs a function returning
// void.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ControlCipher, MatchesTheAes256ExampleVector) {
  // FIPS-197 appendix C.3.
  std::vector<std::uint8_t> keyBytes =
      FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  ControlKey key;
  std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
  std::vector<std::uint8_t> plain = FromHex("00112233445566778899aabbccddeeff");
  std::vector<std::uint8_t> cipher(16);
  ASSERT_TRUE(EncryptControlBlocks(key, plain, cipher));
  EXPECT_EQ(cipher, FromHex("8ea2b7ca516745bfeafc49904b496089"));
  std::vector<std::uint8_t> back(16);
  ASSERT_TRUE(DecryptControlBlocks(key, cipher, back));
  EXPECT_EQ(back, plain);
}

TEST(ControlCipher, RefusesPartialBlocksAndMismatchedOutput) {
  ControlKey key{};
  // Both sides have 17 bytes, so the partial block alone explains the refusal. Below, 16 and 32
  // are both whole blocks, which leaves the differing sizes as the reason.
  std::vector<std::uint8_t> in(17), out(17);
  EXPECT_FALSE(DecryptControlBlocks(key, in, out));
  std::vector<std::uint8_t> in16(16), out32(32);
  EXPECT_FALSE(DecryptControlBlocks(key, in16, out32));
  // No bytes count as zero whole blocks and succeed.
  EXPECT_TRUE(DecryptControlBlocks(key, {}, {}));
}

TEST(ControlChecksum, GivesTheCrc32CheckValues) {
  const char* check = "123456789";
  // The length is passed as 9 to keep the literal's terminating zero out of the sum.
  EXPECT_EQ(ControlChecksum({reinterpret_cast<const std::uint8_t*>(check), 9}), 0xCBF43926u);
  EXPECT_EQ(ControlChecksum({}), 0u);
}

TEST(ControlKeyDerivation, RepeatsTheCommentAndReversesEachWord) {
  // A 10-character comment: three copies and two characters of a fourth.
  ControlKey key = DeriveControlKey("0123456789");
  // The comment repeated to 32 bytes reads 0123 4567 8901 and so on up to 8901; each group of four
  // is then turned round, so 0123 becomes 3210 and the last 8901 becomes 1098.
  std::string expected = "32107654109854329876321076541098";
  EXPECT_EQ(std::string(key.begin(), key.end()), expected);

  // A comment of 32 or more characters is used up to its 32nd byte.
  ControlKey longKey = DeriveControlKey("// abcdefghijklmnopqrstuvwxyz0123456789");
  // The 32nd byte is the digit 2, so the last group is z012, reversed to 210z; the digits 3 to 9
  // leave no trace in the key.
  EXPECT_EQ(std::string(longKey.begin(), longKey.end()), "a //edcbihgfmlkjqponutsryxwv210z");
}

TEST(ControlFileLines, EndAtLineFeedOrCarriageReturnLineFeed) {
  // An empty line in the middle is kept, and so is a last line without a line feed.
  EXPECT_EQ(SplitControlFileLines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  // A lone carriage return stays part of its line, and the final line feed does not open another,
  // empty line.
  EXPECT_EQ(SplitControlFileLines("a\rb\n"), (std::vector<std::string>{"a\rb"}));
  EXPECT_TRUE(SplitControlFileLines("").empty());
}

// The first line supplies the key, so editing it affects decryption. One Version line stands
// before the section and one after it, because both have to be missing from the loaded lines.
const std::string kPlainFile =
    "// Tolvane control file for the test station\n"
    "Version 3\n"
    "MessageDirectory \"/data/messages\"\n"
    "Network\n"
    "NetworkEntry * \"here\" \"sftp:station\" \"op\" \"pw1\" \"pw2\" \"a@x\" \"b@x\" 1 2\n"
    "NetworkEntry \"far\" \"ftp.example\" \"anon\" \"pw3\" \"pw4\" \"c@x\" \"d@x\" 3 4\n"
    "EndNetwork\n"
    "// after the section\n"
    "Version 4\n";

// These must stay byte for byte equal to the NetworkEntry lines of kPlainFile, as they are
// compared with what decryption yields.
const std::vector<std::string> kNetworkLines = {
    "NetworkEntry * \"here\" \"sftp:station\" \"op\" \"pw1\" \"pw2\" \"a@x\" \"b@x\" 1 2",
    "NetworkEntry \"far\" \"ftp.example\" \"anon\" \"pw3\" \"pw4\" \"c@x\" \"d@x\" 3 4"};

// The foreign file of kPlainFile, made once per test program: the cases
// below are text edits of it, so that Python starts only once.
const std::string& ForeignText() {
  static const std::string text = [] {
    TempDir dir;
    return ReadWholeFile(MakeForeignControlFile(dir.path(), kPlainFile));
  }();
  return text;
}

std::string BodyOf(const std::string& text) {
  // 8 is the length of "Network" with its line feed. The result keeps the line feeds between the
  // hexadecimal lines, and the text must contain both markers.
  std::size_t start = text.find("Network\n") + 8;
  return text.substr(start, text.find("Checksum") - start);
}

TEST(LoadControlLines, DecryptsAForeignFileAndKeepsPlainLinesFirst) {
  TempDir dir;
  auto file = MakeForeignControlFile(dir.path(), kPlainFile);
  ControlLines loaded = LoadControlLines(file.string());
  ASSERT_EQ(loaded.result, ControlLoadResult::Loaded);
  std::vector<std::string> expected = {"// Tolvane control file for the test station",
                                       "MessageDirectory \"/data/messages\"",
                                       "// after the section"};
  // The decrypted lines go to the end, even behind the comment that follows the section in the
  // file.
  expected.insert(expected.end(), kNetworkLines.begin(), kNetworkLines.end());
  EXPECT_EQ(loaded.lines, expected);
}

TEST(LoadControlLines, AcceptsTheFormsTheFormatAllows) {
  struct Case {
    const char* what;
    std::string (*edit)(std::string);
  } cases[] = {
      {"checksum in lower case",
       [](std::string text) {
         // 9 skips the word and its blank. The loop ends at the line feed, so the checksum line
         // must have one.
         std::size_t at = text.find("Checksum ") + 9;
         for (std::size_t i = at; text[i] != '\n'; ++i)
           text[i] = static_cast<char>(std::tolower(text[i]));
         return text;
       }},
      {"short hexadecimal lines",
       [](std::string text) {
         std::string body = BodyOf(text), digits, wrapped;
         for (char c : body)
           if (c != '\n') digits += c;
         // Six digits are three whole bytes. The width has to be even, because a digit alone on a
         // line is read as a byte of its own and would change the data.
         for (std::size_t i = 0; i < digits.size(); i += 6) wrapped += digits.substr(i, 6) + "\n";
         return Replace(text, body, wrapped);
       }},
      {"lower-case hexadecimal digits",
       [](std::string text) {
         std::string body = BodyOf(text), lower = body;
         for (char& c : lower) c = static_cast<char>(std::tolower(c));
         return Replace(text, body, lower);
       }},
      {"carriage return and line feed",
       [](std::string text) {
         std::string out;
         for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return out;
       }},
      {"a Version line inside the section",
       [](std::string text) { return Replace(text, "Network\n", "Network\nVersion 9\n"); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto file = dir / "TolvaneControlFile.txt";
    WriteWholeFile(file, c.edit(ForeignText()));
    ControlLines loaded = LoadControlLines(file.string());
    ASSERT_EQ(loaded.result, ControlLoadResult::Loaded) << c.what;
    // Three plain lines come first: the comment, MessageDirectory and the later comment. The
    // Version lines are dropped, including the one a case adds, so the offset is the same for each
    // case.
    std::vector<std::string> decrypted(loaded.lines.begin() + 3, loaded.lines.end());
    EXPECT_EQ(decrypted, kNetworkLines) << c.what;
  }
}

TEST(LoadControlLines, DropsALastNetworkLineWithoutItsLineFeed) {
  TempDir dir;
  auto file = MakeForeignControlFile(dir.path(), kPlainFile, "--no-final-newline");
  ControlLines loaded = LoadControlLines(file.string());
  ASSERT_EQ(loaded.result, ControlLoadResult::Loaded);
  // The three plain lines and the first entry remain, four in all; the second entry lacks its line
  // feed and is left out.
  EXPECT_EQ(loaded.lines.back(), kNetworkLines[0]);
  EXPECT_EQ(loaded.lines.size(), 4u);
}

TEST(LoadControlLines, EmptySectionWithChecksumZeroPassesWithoutLines) {
  TempDir dir;
  auto file = MakeForeignControlFile(
      dir.path(), "// comment line\nMessageDirectory \"/m\"\nNetwork\nEndNetwork\n");
  // Makes sure that the file really has a section without a body before the load is judged.
  EXPECT_NE(ReadWholeFile(file).find("Network\nChecksum 0\n"), std::string::npos);
  ControlLines loaded = LoadControlLines(file.string());
  ASSERT_EQ(loaded.result, ControlLoadResult::Loaded);
  EXPECT_EQ(loaded.lines, (std::vector<std::string>{"// comment line", "MessageDirectory \"/m\""}));
}

TEST(LoadControlLines, EditedInitialCommentDecryptsToOtherBytes) {
  TempDir dir;
  auto file = MakeForeignControlFile(dir.path(), kPlainFile);
  // The edit falls within the first 32 bytes and so changes the key. The load still succeeds
  // because the checksum covers the encrypted bytes, which are untouched; a wrong key shows only
  // in the decrypted text.
  WriteWholeFile(file, Replace(ReadWholeFile(file), "// Tolvane", "// tolvane"));
  ControlLines loaded = LoadControlLines(file.string());
  ASSERT_EQ(loaded.result, ControlLoadResult::Loaded);
  for (const std::string& line : kNetworkLines)
    EXPECT_EQ(std::count(loaded.lines.begin(), loaded.lines.end(), line), 0);
}

TEST(LoadControlLines, TenCharacterCommentGivesTheRepeatedKey) {
  TempDir dir;
  // The first line has 10 characters, so the key takes three copies and two characters of a
  // fourth, here checked against a file encrypted outside the loader.
  auto file = MakeForeignControlFile(dir.path(),
                                     "//12345678\nNetwork\nNetworkEntry \"a\" \"b\" \"c\" \"d\" "
                                     "\"e\" \"f\" \"g\" 1 2\nEndNetwork\n");
  ControlLines loaded = LoadControlLines(file.string());
  ASSERT_EQ(loaded.result, ControlLoadResult::Loaded);
  EXPECT_EQ(loaded.lines.back(), "NetworkEntry \"a\" \"b\" \"c\" \"d\" \"e\" \"f\" \"g\" 1 2");
}

TEST(LoadControlLines, RefusesFilesThatFailTheCheck) {
  struct Case {
    const char* what;
    std::string (*edit)(std::string);
  } cases[] = {
      {"wrong checksum",
       [](std::string text) {
         // The character before the line feed is the checksum's last digit. A 0 becomes 1 and
         // anything else becomes 0, so the edit cannot leave the value as it was.
         char& last = text[text.find('\n', text.find("Checksum ")) - 1];
         last = last == '0' ? '1' : '0';
         return text;
       }},
      {"checksum line missing",
       [](std::string text) { return text.substr(0, text.find("Checksum")); }},
      {"checksum without a number",
       [](std::string text) { return text.substr(0, text.find("Checksum")) + "Checksum zz\n"; }},
      {"blank after Network",
       [](std::string text) { return Replace(text, "Network\n", "Network \n"); }},
      {"blank before Network",
       [](std::string text) { return Replace(text, "Network\n", " Network\n"); }},
      {"no section at all",
       [](std::string) { return std::string("// comment\nMessageDirectory \"/m\"\n"); }},
      {"empty file", [](std::string) { return std::string(); }},
      {"a body byte changed",
       [](std::string text) {
         std::size_t at = text.find("Network\n") + 8;
         text[at] = text[at] == '0' ? '1' : '0';
         return text;
       }},
      {"a character that is no hexadecimal digit",
       [](std::string text) {
         std::size_t at = text.find("Network\n") + 8;
         text[at] = 'G';
         return text;
       }},
      {"a second network section", [](std::string text) { return text + "Network\nChecksum 0\n"; }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto file = dir / "TolvaneControlFile.txt";
    WriteWholeFile(file, c.edit(ForeignText()));
    ControlLines loaded = LoadControlLines(file.string());
    EXPECT_EQ(loaded.result, ControlLoadResult::FormatIncorrect) << c.what;
    // A refused file hands over no lines, not even the plain ones that were readable.
    EXPECT_TRUE(loaded.lines.empty()) << c.what;
  }
}

TEST(LoadControlLines, RefusesACiphertextOfPartialBlocks) {
  // 15 bytes written as 30 digits, plus a lone digit that is a byte by
  // itself; 17 bytes in all, with a checksum that matches them.
  std::string body = "00112233445566778899AABBCCDDEE";
  std::vector<std::uint8_t> bytes = FromHex(body);
  bytes.push_back(0x05);
  bytes.push_back(0x06);
  char checksum[32];
  std::snprintf(checksum, sizeof checksum, "Checksum %X", ControlChecksum(bytes));
  // The checksum matches all 17 bytes, which leaves the incomplete second block as the reason for
  // the refusal.
  ControlLines loaded = LoadControlText("// c\nNetwork\n" + body + "\n5\n6\n" + checksum + "\n");
  EXPECT_EQ(loaded.result, ControlLoadResult::FormatIncorrect);

  // The same lone digits on a 16-byte body pass the checksum.
  bytes.pop_back();
  // Without the last byte there are 16, one whole block. What it decrypts to is of no interest, so
  // only the result is checked.
  std::snprintf(checksum, sizeof checksum, "Checksum %x", ControlChecksum(bytes));
  loaded = LoadControlText("// c\nNetwork\n" + body + "\n5\n" + checksum + "\n");
  EXPECT_EQ(loaded.result, ControlLoadResult::Loaded);
}

TEST(LoadControlLines, TellsAbsentFromUnreadable) {
  TempDir dir;
  ControlLines absent = LoadControlLines((dir / "none.txt").string());
  EXPECT_EQ(absent.result, ControlLoadResult::NotFound);

  ControlLines folder = LoadControlLines(dir.str());
  EXPECT_EQ(folder.result, ControlLoadResult::OpenFailed);
  EXPECT_EQ(folder.cause, "Is a directory");

  WriteWholeFile(dir / "file", "x");
  // A path that leads through a regular file counts as a failure to open, not as an absent file.
  ControlLines notFolder = LoadControlLines((dir / "file" / "TolvaneControlFile.txt").string());
  EXPECT_EQ(notFolder.result, ControlLoadResult::OpenFailed);
  EXPECT_EQ(notFolder.cause, "Not a directory");

  if (geteuid() != 0) {  // root reads anything
    auto locked = dir / "locked.txt";
    WriteWholeFile(locked, "x");
    chmod(locked.c_str(), 0);
    ControlLines denied = LoadControlLines(locked.string());
    EXPECT_EQ(denied.result, ControlLoadResult::OpenFailed);
    EXPECT_EQ(denied.cause, "Permission denied");
  }
}

TEST(LoadControlLines, RefusesWhatIsNoRegularFileOrTooLargeWithoutWaiting) {
  TempDir dir;
  // Opening a pipe for reading normally blocks until a writer comes, and /dev/zero has no end, so
  // the type must be settled before any waiting or reading.
  test::Fifo fifo(dir / "pipe.txt");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.txt");
  // A sparse file: the size is refused before a byte is read.
  WriteWholeFile(dir / "huge.txt", "// c\n");
  // The cast comes before the shift because 2 << 30 does not fit a 32-bit int.
  ASSERT_EQ(truncate((dir / "huge.txt").c_str(), off_t{2} << 30), 0);
  // One byte over the limit is the smallest size that must be refused.
  WriteWholeFile(dir / "over.txt", std::string(ControlFileSizeLimit + 1, '\n'));
  struct Case {
    const char* name;
    std::string cause;
  } cases[] = {
      {"pipe.txt", "not a regular file"},
      {"zero.txt", "not a regular file"},
      {"huge.txt", "larger than 1048576 bytes"},
      {"over.txt", "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways of loading have to refuse the file with the same cause.
    for (bool plainForm : {false, true}) {
      ControlLines loaded;
      std::string path = (dir / c.name).string();
      EXPECT_TRUE(test::EndsWithin(
          5000, [&] { loaded = plainForm ? LoadControlPlainForm(path) : LoadControlLines(path); },
          [&] { fifo.Release(); }));
      EXPECT_EQ(loaded.result, ControlLoadResult::OpenFailed);
      EXPECT_EQ(loaded.cause, c.cause);
      EXPECT_TRUE(loaded.lines.empty());
    }
  }
}

TEST(LoadControlLines, AFileOfExactlyTheLimitIsRead) {
  TempDir dir;
  std::filesystem::path file =
      MakeForeignControlFile(dir.path(), "// c\nNetwork\nNetworkEntry \"n\"\nEndNetwork\n");
  std::string content = ReadWholeFile(file);
  ASSERT_LT(content.size(), ControlFileSizeLimit);
  // One long remark after the section fills the file to the limit.
  content += "//" + std::string(ControlFileSizeLimit - content.size() - 3, 'x') + "\n";
  ASSERT_EQ(content.size(), ControlFileSizeLimit);
  WriteWholeFile(file, content);
  ControlLines loaded = LoadControlLines(file.string());
  EXPECT_EQ(loaded.result, ControlLoadResult::Loaded);
  EXPECT_EQ(loaded.lines.back(), "NetworkEntry \"n\"");
}

}  // namespace
}  // namespace tolvane
