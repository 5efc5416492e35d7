// The file-service requests as the shell takes them: texts queued in pieces
// into a real message area in a private namespace, gathered and split here,
// answered through the running log.
#include "shell/filerequests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "files/compressfiles.h"
#include "files/fileoperation.h"
#include "files/uncompressfiles.h"
#include "filestestsupport.h"
#include "log/log.h"
#include "messaging/messagearea.h"
#include "messaging/sendarguments.h"
#include "testsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::RequestText;
using test::WriteWholeFile;

// Both ends of the message area live in one process: `coordinator_` plays Drovan and queues,
// `tolvane_` takes. Each test sends a text with Send, hands the first piece to the handler under
// test, and then checks the handler's return value, the lines in `log_` and whether the queue was
// left empty. GoogleTest builds a fresh fixture for each test, so the area, the folders and the
// log start empty.
class FileRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coordinator_ = std::make_unique<CMessageArea>("Drovan");
    ASSERT_EQ(coordinator_->Create(65536, MessageAreaName), 0);
    // The header is set up before Tolvane attaches, so the second handle finds an area that is
    // ready for use.
    coordinator_->InitializeHeader();
    tolvane_ = std::make_unique<CMessageArea>("Tolvane");
    ASSERT_EQ(tolvane_->Attach(MessageAreaName, Tolvane), 0);
    // Long directory names, so that every text takes several pieces.
    src_ = dir_.path() / std::string(120, 's');
    dest_ = dir_.path() / std::string(120, 'd');
    fs::create_directories(src_);
    fs::create_directories(dest_);
  }

  // Queues `text` from Drovan in pieces of at most 156 bytes under one new
  // serial and takes the first piece, as the request loop does.
  CMessage Send(std::int32_t op, const std::string& text) {
    // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
    // After a failed one the test goes on with whatever `first` holds.
    CMessage request;
    request.to = Tolvane;
    request.from = Drovan;
    request.op = op;
    std::int32_t serial = 0;
    EXPECT_EQ(SendArguments(*coordinator_, request, text, PieceDataCapacity, 0, serial), 0);
    CMessage first;
    // Only the first piece is taken. The rest stay queued for the handler, which has to gather
    // them itself.
    EXPECT_TRUE(tolvane_->Dequeue(Tolvane, first));
    return first;
  }

  // Copies the texts oldest first, so a test can compare the whole log, order included, in one
  // check.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < log_.LineCount(); ++i) lines.push_back(log_.Line(i).text);
    return lines;
  }

  // Shows that a handler took the remaining pieces of its text; one left behind would be met by
  // the next Dequeue.
  bool QueueEmpty() { return tolvane_->ListQueue(Tolvane).empty(); }

  // Declared first and so destroyed last: the namespace outlives both handles to the area created
  // in it.
  test::PrivateNamespace namespace_;
  test::TempDir dir_;
  std::unique_ptr<CMessageArea> coordinator_;
  std::unique_ptr<CMessageArea> tolvane_;
  RunningLog log_;
  fs::path src_;
  fs::path dest_;
};

// Each step works on the files the step before it left, so the order matters and an early failure
// brings later ones with it.
TEST_F(FileRequestTest, CompressUncompressMoveCopyDeleteThroughTheArea) {
  WriteWholeFile(src_ / "one.dat", "first file");
  WriteWholeFile(src_ / "two.dat", test::TextContent(500000, 3));

  CMessage compress =
      Send(OpCompressFile,
           RequestText({src_.string(), "*.dat", dest_.string(), "packed.zip", "ignored fifth"}));
  // The handler returns the number of files, here 2; the surplus fifth string does not make it
  // refuse the request.
  EXPECT_EQ(CompressFilesRequest(*tolvane_, compress, log_), 2);
  EXPECT_TRUE(QueueEmpty());

  fs::path unpacked = dir_.path() / "unpacked";
  fs::create_directory(unpacked);
  CMessage uncompress =
      Send(OpUncompressFile, RequestText({dest_.string(), "packed.zip", unpacked.string()}));
  EXPECT_EQ(UncompressFilesRequest(*tolvane_, uncompress, log_), 2);
  EXPECT_EQ(ReadWholeFile(unpacked / "one.dat"), "first file");
  EXPECT_EQ(ReadWholeFile(unpacked / "two.dat"), ReadWholeFile(src_ / "two.dat"));

  // Afterwards `dest_` holds packed.zip and the two copies, which is why the move below asks for
  // *.dat and leaves the archive.
  CMessage copy = Send(OpCopyFile, RequestText({unpacked.string(), "*", dest_.string()}));
  EXPECT_EQ(FileOperationRequest('C', *tolvane_, copy, log_), 2);
  // `src_` still has its own two.dat, so this move meets an existing name and must still count 2
  // files.
  CMessage move = Send(OpMoveFile, RequestText({dest_.string(), "*.dat", src_.string()}));
  EXPECT_EQ(FileOperationRequest('M', *tolvane_, move, log_), 2);
  CMessage remove = Send(OpDeleteFile, RequestText({src_.string(), "*.dat"}));
  EXPECT_EQ(FileOperationRequest('D', *tolvane_, remove, log_), 2);
  EXPECT_TRUE(fs::is_empty(src_));
  EXPECT_EQ(fs::directory_iterator(dest_)->path().filename(), "packed.zip");
  EXPECT_TRUE(QueueEmpty());

  // A request that succeeds adds just its "begun" line here; its count is seen only in the return
  // value.
  std::vector<std::string> expected = {
      "File compress of \"" + src_.string() + "/*.dat\" to \"" + dest_.string() +
          "/packed.zip\" begun",
      "File uncompress of \"" + dest_.string() + "/packed.zip\" to \"" + unpacked.string() +
          "\" begun",
      "File copy of \"" + unpacked.string() + "/*\" to \"" + dest_.string() + "/\" begun",
      "File move of \"" + dest_.string() + "/*.dat\" to \"" + src_.string() + "/\" begun",
      "File delete of \"" + src_.string() + "/*.dat\" begun",
  };
  EXPECT_EQ(Lines(), expected);
}

TEST_F(FileRequestTest, TextTooLongForTheBufferIsRefusedAndItsPiecesDrained) {
  // The strings alone come to 300 + 1 + 300 + 5 = 606 characters. At 156 bytes a piece that makes
  // at least four pieces, so three or more are still queued when the handler refuses the text.
  std::string text = RequestText({std::string(300, 'a'), "*", std::string(300, 'b'), "x.zip"});
  CMessage compress = Send(OpCompressFile, text);
  EXPECT_EQ(CompressFilesRequest(*tolvane_, compress, log_), CompressUnpackingFailed);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Error 2 unpacking compress files message  Serial=" +
                                              std::to_string(compress.serial)});
  EXPECT_TRUE(QueueEmpty());

  // The text ends within its first string, hence Error 1.
  CMessage shortText = Send(OpDeleteFile, std::string("only one string"));
  EXPECT_EQ(FileOperationRequest('D', *tolvane_, shortText, log_), FileOperationUnpackingFailed);
  // The log keeps the earlier refusals, so from here on only its last line is compared.
  EXPECT_EQ(Lines().back(),
            "Error 1 unpacking delete files message  Serial=" + std::to_string(shortText.serial));
  // The explicit length 3 keeps the zero byte; without it the string would stop at "a". The text
  // ends in its second string, hence Error 2.
  CMessage uncompress = Send(OpUncompressFile, std::string("a\0b", 3));
  EXPECT_EQ(UncompressFilesRequest(*tolvane_, uncompress, log_), UncompressUnpackingFailed);
  EXPECT_EQ(Lines().back(), "Error 2 unpacking uncompress files message  Serial=" +
                                std::to_string(uncompress.serial));
}

// Texts that cannot be gathered whole, or hold too few strings, are refused
// with the gathering's code or the position where the text ends.
TEST(FileRequestTextTest, IncompleteTextsAreRefusedWithTheirCode) {
  // `strings` is how many strings the operation needs and `gathered` the code from gathering, 0
  // for a whole text. A code other than 0 is reported even when the text is complete. With 0 the
  // number is the string in which the text ends: "a\0b\0c" with four needed gives 3. The same
  // number can therefore come from either cause, as the two compress rows with Error 2 show.
  struct Case {
    const char* operation;
    std::size_t strings;
    std::string text;
    int gathered;
    std::string line;
  } cases[] = {
      {"compress", 4, std::string("a\0b\0c", 5), 0,
       "Error 3 unpacking compress files message  Serial=4711"},
      {"compress", 4, std::string("a\0b", 3), 0,
       "Error 2 unpacking compress files message  Serial=4711"},
      {"compress", 4, RequestText({"a", "b", "c", "d"}), 1,
       "Error 1 unpacking compress files message  Serial=4711"},
      {"compress", 4, RequestText({"a", "b", "c", "d"}), 2,
       "Error 2 unpacking compress files message  Serial=4711"},
      {"uncompress", 3, std::string("dir\0name", 8), 0,
       "Error 2 unpacking uncompress files message  Serial=4711"},
      {"uncompress", 3, RequestText({"a", "b", "c"}), 1,
       "Error 1 unpacking uncompress files message  Serial=4711"},
      {"move", 3, std::string("s\0*", 3), 0, "Error 2 unpacking move files message  Serial=4711"},
      {"copy", 3, RequestText({"s", "*", "d"}), 1,
       "Error 1 unpacking copy files message  Serial=4711"},
      {"delete", 2, std::string("s"), 0, "Error 1 unpacking delete files message  Serial=4711"},
  };
  for (const Case& c : cases) {
    test::RecordingLog log;
    // Room for the largest case; the length of the span passed below tells the function how many
    // strings to find.
    std::string_view strings[4];
    EXPECT_FALSE(UnpackFileRequestText(c.operation, c.gathered, c.text, 4711,
                                       std::span(strings, c.strings), log));
    EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
  }
  test::RecordingLog log;
  std::string_view strings[3];
  // The views filled in below own no characters, so the text is a named string that lives until
  // they have been read.
  const std::string text = RequestText({"s", "*", "d"});
  EXPECT_TRUE(UnpackFileRequestText("copy", 0, text, 1, strings, log));
  EXPECT_EQ(strings[2], "d");
  // Success is silent: only refusals write a line.
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace tolvane
