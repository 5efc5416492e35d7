// The message identifier of a mail: its long form, the short form when the
// long one would not fit its header line, and the cut when even that is
// long.
#include <gtest/gtest.h>

#include <set>

#include "net/email.h"
#include "shell/tolvanecore.h"

namespace tolvane {
namespace {

TEST(ShellMessageId, LongShortAndCutForms) {
  const std::time_t when = 1387197103;  // 2013-12-16 12:31:43 UTC
  struct Case {
    std::string node, url, expected;
  } cases[] = {
      {"mail", "smtp://127.0.0.1:25",
       "Tolv_v0.07_mail_UTC20131216_123143_111_2_smtp://127.0.0.1:25"},
      // 86 characters in the long form: its line "Message-ID: " + 86 + LF
      // is 99, the most a mail line may hold.
      {"mail", "smtp:" + std::string(40, 'h'),
       "Tolv_v0.07_mail_UTC20131216_123143_111_2_smtp:" + std::string(40, 'h')},
      // 87: the short form, without prefix, version and UTC.
      {"mail", "smtp:" + std::string(41, 'h'),
       "mail_20131216_123143_111_2_smtp:" + std::string(41, 'h')},
      // A short form over 86: the server text gives way first...
      {std::string(40, 'n'), "smtp:" + std::string(60, 'h'),
       (std::string(40, 'n') + "_20131216_123143_111_2_smtp:" + std::string(60, 'h'))
           .substr(0, 86)},
      // ...then the node name; time, serial and line count stay whole.
      {std::string(80, 'n'), "smtp://127.0.0.1:25",
       std::string(63, 'n') + "_20131216_123143_111_2_"},
  };
  for (const Case& c : cases) {
    std::string id = BuildMessageId(c.node, when, 111, 2, c.url);
    EXPECT_EQ(id, c.expected);
    EXPECT_LE(id.size(), MessageIdLimit);
    EXPECT_LE(std::string("Message-ID: " + id + "\n").size(), kEmailMaxLineLength);
  }
}

TEST(ShellMessageId, CutIdentifiersStayApart) {
  const std::time_t when = 1387197103;
  const std::string node(120, 'n');
  std::set<std::string> ids;
  for (std::int32_t serial : {1, 2, 1000000, 2147483647})
    for (std::int32_t lines : {0, 10})
      ids.insert(BuildMessageId(node, when, serial, lines, "smtp:" + std::string(90, 'h')));
  ids.insert(BuildMessageId(node, when + 1, 1, 0, "smtp:" + std::string(90, 'h')));
  EXPECT_EQ(ids.size(), 9u);
  for (const std::string& id : ids) EXPECT_LE(id.size(), MessageIdLimit);
}

}  // namespace
}  // namespace tolvane
