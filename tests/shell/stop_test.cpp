// A stop (SIGTERM, SIGINT) is heard while a request is in hand, headless
// and with the window: the request gives up, one line says it was
// interrupted, the request is left unanswered and the queue behind it
// untouched for the next Tolvane, the log is closed and the process ends
// with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "station.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> OneNode = {
    NetworkLine("station", "127.0.0.1", "user", "pw", "a@b", "c@d", true),
};

struct StopCase {
  const char* name;
  bool window;
  int signal;
};
void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class ShellStop : public ::testing::TestWithParam<StopCase> {};

// Texts of several pieces whose last piece never comes keep their
// request's handler waiting for it; the stop must not wait as long.
TEST_P(ShellStop, DuringTheWaitForALaterPieceOfAText) {
  const StopCase& c = GetParam();
#ifndef TOLVANE_WINDOW_EXECUTABLE
  if (c.window) GTEST_SKIP() << "the window is not built";
#endif
  Station station;
  station.WriteControl(OneNode);
  station.CreateArea();
  if (c.window) {
    std::filesystem::path runtime = station.Scratch() / "xdg";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ScopedEnvironment xdg("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    station.Start({});
  } else {
    station.StartAndWaitReady();
  }
  EXPECT_EQ(station.Call(OpNoOp).result, 0);

  Station::Request copy;
  copy.op = OpCopyFile;
  copy.text = ArgumentText({station.Scratch().string(), "*.dat", station.Folder().string()});
  copy.pieceSize = 8;
  copy.withLastPiece = false;
  std::int32_t serial = station.Send(copy);
  std::int32_t waiting = station.Send(OpNoOp);
  std::optional<CMessage> ack = station.TakeReply(serial);
  ASSERT_TRUE(ack.has_value());  // the request is in hand

  std::this_thread::sleep_for(300ms);
  station.Signal(c.signal);
  // The text's wait is 30 s; the stop is heard long before.
  EXPECT_EQ(station.WaitExit(10s), 0);

  // Neither answered nor taken: the coordinator sends the one again, and
  // the next Tolvane finds the other waiting.
  EXPECT_FALSE(station.TakeReply(serial, 100ms).has_value());
  std::vector<QueuedMessage> queued = station.Coordinator().ListQueue(Tolvane);
  EXPECT_NE(std::find_if(queued.begin(), queued.end(),
                         [&](const QueuedMessage& m) { return m.message.serial == waiting; }),
            queued.end());

  std::vector<std::filesystem::path> files = station.LogFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string log = ReadWholeFile(files[0]);
  const std::string tail = "  Serial=" + std::to_string(serial) + "\n";
  EXPECT_NE(log.find(" Request CopyFile interrupted: Tolvane is stopping" + tail),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("interrupted", log.find("interrupted") + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("op=NoOp  serial=" + std::to_string(waiting)), std::string::npos) << log;
  EXPECT_NE(log.find(" * END OF LOG *\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Ways, ShellStop,
                         ::testing::Values(StopCase{"HeadlessTerm", false, SIGTERM},
                                           StopCase{"HeadlessInterrupt", false, SIGINT},
                                           StopCase{"WindowTerm", true, SIGTERM}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tolvane::test
