// The message identifier of a mail: its long form, the short form when the
// long one would reach 88 characters, and the cut when even that is long.
#include <gtest/gtest.h>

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
      // 87 characters in the long form: still the long form.
      {"mail", "smtp:" + std::string(41, 'h'),
       "Tolv_v0.07_mail_UTC20131216_123143_111_2_smtp:" + std::string(41, 'h')},
      // 88 in the long form: the short form, without prefix, version and UTC.
      {"mail", "smtp:" + std::string(42, 'h'),
       "mail_20131216_123143_111_2_smtp:" + std::string(42, 'h')},
      // A short form of 88 or more is cut to 88 characters.
      {std::string(40, 'n'), "smtp:" + std::string(60, 'h'),
       (std::string(40, 'n') + "_20131216_123143_111_2_smtp:" + std::string(60, 'h'))
           .substr(0, 88)},
  };
  for (const Case& c : cases) {
    std::string id = BuildMessageId(c.node, when, 111, 2, c.url);
    EXPECT_EQ(id, c.expected);
    EXPECT_LE(id.size(), MessageIdLimit);
  }
}

}  // namespace
}  // namespace tolvane
