// Email_Send and Email_SetServer.
#include <array>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/programidentity.h"
#include "messaging/argumenttext.h"
#include "messaging/receivearguments.h"
#include "net/email.h"
#include "shell/tolvanecore.h"

namespace tolvane {

// Tries the long form with program and version first, then a form without them, and cuts only when
// that is still too long. For serial 41 and 3 lines `middle` is "YYYYMMDD_HHMMSS_41_3_"; it is
// kept whole in all forms, as it tells one mail from another.
std::string BuildMessageId(std::string_view nodeName, std::time_t when, std::int32_t serial,
                           std::int32_t lineCount, std::string_view url) {
  std::string program(ProgramName);
  // The min matters for a name shorter than 4 characters, which resize would otherwise fill up
  // with NULs.
  program.resize(std::min<std::size_t>(program.size(), 4));
  std::string version = ProgramVersionText();
  // Without a space, find gives npos and substr keeps the whole text.
  version = version.substr(0, version.find(' '));

  char time[30];
  std::tm utc{};
  gmtime_r(&when, &utc);
  std::strftime(time, sizeof time, "%Y%m%d_%H%M%S", &utc);

  std::string middle =
      std::string(time) + "_" + std::to_string(serial) + "_" + std::to_string(lineCount) + "_";
  std::string id =
      program + "_" + version + "_" + std::string(nodeName) + "_UTC" + middle + std::string(url);
  if (id.size() <= MessageIdLimit) return id;
  id = std::string(nodeName) + "_" + middle + std::string(url);
  if (id.size() <= MessageIdLimit) return id;
  // The url gives way first, then the node name.
  std::size_t room = MessageIdLimit - middle.size() - 1;
  // `room` is what `middle` and one '_' leave over. Were the limit 100 and `middle` 21 characters,
  // room would be 78, and a node name of 8 would leave 70 for the url. The subtraction is
  // unsigned, so MessageIdLimit must stay above the size of `middle`.
  std::string_view node = nodeName.substr(0, std::min(nodeName.size(), room));
  return std::string(node) + "_" + middle + std::string(url.substr(0, room - node.size()));
}

std::int32_t TolvaneCore::EmailSetServer(CMessage&) {
  log.Log("EMAIL_SETSERVER not yet implemented in Tolvane");
  return 0;
}

std::int32_t TolvaneCore::EmailSend(CMessage& request) {
  char buffer[EmailTextCapacity] = {};
  std::size_t length = 0;
  std::int32_t argCount = 0;
  std::uint8_t pieceCode = 0;
  int gathered = ReceiveArguments(area, request, ArgumentWaitSeconds, argCount, pieceCode, buffer,
                                  sizeof buffer, length);
  buffer[sizeof buffer - 1] = '\0';
  // Keeps the view made from buffer and length inside the buffer, whatever length was reported.
  if (length > sizeof buffer) length = sizeof buffer;

  // The count comes from the sender, so it is held between 0 and EmailMaxBodyLines before it sizes
  // the span over the fixed array.
  std::int32_t lineCount = argCount < 0 ? 0 : std::min(argCount, EmailMaxBodyLines);
  std::array<std::string_view, 4 + EmailMaxBodyLines> strings;
  // Four strings come first (to, from, cc, subject), then the body lines; a count of 3 asks for 7
  // strings.
  std::span<std::string_view> used(strings.data(), 4 + static_cast<std::size_t>(lineCount));
  // A text too long for the buffer, or broken off, is no mail to send.
  int position = gathered == ArgumentsTooLong || gathered == ArgumentsBroken
                     ? gathered
                     : SplitArgumentText(std::string_view(buffer, length), used);
  // The sender gets result 1, while the counters get the more exact `position`, since EndRequest
  // prefers the outcome to the result.
  if (position != 0) {
    log.Log("Error %d unpacking email message  Serial=%d", position, request.serial);
    progress.SetOutcome(position);
    return 1;
  }

  // mailNode must be tested before it is used as an index. No outcome is set here, so the result 2
  // itself is counted as the failure code.
  if (mailNode < 0 || mailNode >= control.network.count) {
    log.Log("Error: no SMTP server specified in network list Serial=%d", request.serial);
    return 2;
  }
  const NetworkNode& node = control.network.nodes[mailNode];

  // Every string ends in a NUL inside the buffer; an empty one may start
  // just past it, so it is given as "".
  std::array<std::string, 4 + EmailMaxBodyLines> texts;
  for (std::size_t i = 0; i < used.size(); ++i) texts[i] = std::string(used[i]);

  std::string url = MailServerUrl(node);
  std::string messageId =
      BuildMessageId(node.name, std::time(nullptr), request.serial, lineCount, url);

  // The request holds bare pointers into `texts`, `url`, `messageId` and `node`. All of them must
  // outlive SendEmail and stay unchanged until it returns.
  EmailRequest mail;
  mail.url = url.c_str();
  mail.userName = node.userName.c_str();
  mail.password = node.passwordRemote.c_str();
  // An empty recipient or sender falls back to the node's default; an empty cc has no such
  // default.
  mail.toAddr = texts[0].empty() ? node.toAddrDefault.c_str() : texts[0].c_str();
  mail.fromAddr = texts[1].empty() ? node.fromAddrDefault.c_str() : texts[1].c_str();
  mail.ccAddr = texts[2].c_str();
  mail.messageID = messageId.c_str();
  mail.subject = texts[3].c_str();
  mail.lineCount = lineCount;
  for (std::int32_t i = 0; i < lineCount; ++i) mail.lines[i] = texts[4 + i].c_str();

  log.Log("Send email to %s  Subj: %s  Body %d lines  Serial=%d", node.name.c_str(), mail.subject,
          lineCount, request.serial);
  progress.SetTarget(texts[3], node.name);
  std::string stallLine;
  int result = SendEmail(mail, &stallLine);
  if (!stallLine.empty()) log.Log("%s  Serial=%d", stallLine.c_str(), request.serial);
  // A failed mail still returns 0 to the sender, and only the outcome set here makes it count as a
  // failure.
  progress.SetOutcome(result);
  log.Log("Email result=%d", result);
  if (result != 0) log.Log("Email log is in file stderr_output.txt");
  return 0;
}

}  // namespace tolvane
