// Test helpers for the log: a clock the test moves, and a clipboard that
// records what it is given.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "log/log.h"

namespace tolvane::test {

// A clock that stands still until the test moves it.
struct SteppingClock {
  std::time_t now = 1389001234;  // 2014-01-06 09:40:34 UTC
  LogClock Clock() {
    return [this] { return now; };
  }
};

class RecordingClipboard final : public LogClipboard {
 public:
  bool CopyText(const std::string& text) override {
    if (!opens) return false;
    texts.push_back(text);
    return true;
  }
  std::vector<std::string> texts;
  bool opens = true;
};

}  // namespace tolvane::test
