#include "messaging/argumenttext.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tolvane {
namespace {

using namespace std::string_literals;

TEST(SplitArgumentText, TakesEveryCompleteString) {
  std::string text = "dir\0file\0node\0rdir\0rfile\0"s;
  std::array<std::string_view, 5> strings;
  EXPECT_EQ(SplitArgumentText(text, strings), 0);
  EXPECT_EQ(strings[0], "dir");
  EXPECT_EQ(strings[2], "node");
  EXPECT_EQ(strings[4], "rfile");
}

TEST(SplitArgumentText, ReportsTheFirstStringTheTextDoesNotReach) {
  struct Case {
    std::string text;
    int expected;
  } cases[] = {
      {"a\0b\0c\0d"s, 4},        // ends inside string 3: no NUL after it
      {"a\0b\0c\0d\0"s, 0},      // four complete strings: string 4 is empty
      {""s, 1},                  // nothing at all
      {"abc"s, 1},               // string 0 never ends
      {"\0\0\0\0"s, 0},          // four empty strings and an empty fifth
  };
  for (const Case& c : cases) {
    std::array<std::string_view, 5> strings;
    EXPECT_EQ(SplitArgumentText(c.text, strings), c.expected) << c.text.size();
  }
}

TEST(SplitArgumentText, LastStringEndsAtTheTextEndWithoutItsNul) {
  std::string text = "a\0tail"s;
  std::array<std::string_view, 2> strings;
  EXPECT_EQ(SplitArgumentText(text, strings), 0);
  EXPECT_EQ(strings[1], "tail");
  std::array<std::string_view, 2> empty;
  EXPECT_EQ(SplitArgumentText("a\0"s, empty), 0);
  EXPECT_TRUE(empty[1].empty());
}

}  // namespace
}  // namespace tolvane
