// Test email: a fixed ten-line mail through the mail node, so that the
// operator can see whether mail works. The outcome goes to the log only.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>

#include "net/email.h"
#include "platform/settings.h"
#include "ui/tolvanedlg.h"

namespace tolvane {

const char* const TestMailLines[TestMailLineCount] = {
    "\tA word from Tolvane",
    "",
    "Across the wire a little note",
    "sets out to see if mail will float;",
    "if you can read these lines of rhyme,",
    "the server took them, and in time.",
    "No file is moved, no log is lost,",
    "no path of any sibling crossed;",
    "eight lines are all it takes to show",
    "the station's mail is good to go.",
};

void CTolvaneDlg::OnTestEmail() {
  const NetworkList& network = core.Network();
  int mailNode = core.MailNode();
  if (mailNode < 0 || mailNode >= network.count) {
    Message(NoMailNodeText);
    return;
  }
  const NetworkNode& node = network.nodes[static_cast<std::size_t>(mailNode)];

  std::string url = MailServerUrl(node);
  // A generator of our own, seeded once: an unseeded rand() gives every run
  // the same identifiers, and mail systems drop a message whose identifier
  // they have seen before.
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::int32_t> number(0, std::numeric_limits<std::int32_t>::max());
  char messageID[80];
  std::snprintf(messageID, sizeof messageID, "Tolvane_%012d", number(generator));
  std::string ccAddr = ProgramSettings().TestMailCcAddress();

  EmailRequest request;
  request.url = url.c_str();
  request.userName = node.userName.c_str();
  request.password = node.passwordRemote.c_str();
  request.toAddr = node.toAddrDefault.c_str();
  request.fromAddr = node.fromAddrDefault.c_str();
  request.ccAddr = ccAddr.c_str();
  request.messageID = messageID;
  request.subject = TestMailSubject;
  request.lineCount = TestMailLineCount;
  for (int i = 0; i < TestMailLineCount; ++i)
    request.lines[static_cast<std::size_t>(i)] = TestMailLines[i];

  // The mail and its log line go where the requests run.
  core.RunCoreWork([&] {
    int result = SendEmail(request);
    core.Log().Log(TestMailLogFormat, TestMailLineCount, node.toAddrDefault.c_str(),
                   node.name.c_str(), result);
  });
}

}  // namespace tolvane
