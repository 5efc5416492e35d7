// The dispatcher and the requests that need no argument text: NoOp,
// Identify and Init.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/programidentity.h"
#include "shell/tolvanecore.h"

namespace tolvane {

// Indexed by op - FirstTolvaneOp, so the entries must stand in the order of the operation numbers.
// A handler too many does not compile, but one too few would leave a null pointer at the end of
// the table.
const TolvaneCore::Handler TolvaneCore::handlers[LastTolvaneOp - FirstTolvaneOp + 1] = {
    &TolvaneCore::NoOp,          &TolvaneCore::Identify,       &TolvaneCore::Init,
    &TolvaneCore::SendFile,      &TolvaneCore::FetchFile,      &TolvaneCore::CompressFile,
    &TolvaneCore::UncompressFile, &TolvaneCore::MoveFile,      &TolvaneCore::CopyFile,
    &TolvaneCore::DeleteFile,    &TolvaneCore::LogOpen,        &TolvaneCore::LogClose,
    &TolvaneCore::LogDirChg,     &TolvaneCore::EmailSetServer, &TolvaneCore::EmailSend,
};

// The range test has to come before the table is indexed. The handler may write into `request`,
// and the request loop sends that same record back as the reply.
std::int32_t TolvaneCore::PerformOperation(std::int32_t op, CMessage& request) {
  if (op < FirstTolvaneOp || op > LastTolvaneOp) return UnknownOperationResult;
  return (this->*handlers[op - FirstTolvaneOp])(request);
}

std::int32_t TolvaneCore::NoOp(CMessage&) {
  log.Log("No Op code");
  return 0;
}

// Answers by overwriting the request's own arguments; argCount must match the five set below it.
std::int32_t TolvaneCore::Identify(CMessage& request) {
  request.argCount = 5;
  request.SetArgInt(0, ProgramVersionNumber);
  request.SetArgInt(1, static_cast<std::int32_t>(getpid()));
  request.SetArgInt(2, area.BuildStamp());
  request.SetArgInt(3, control.network.count);
  request.SetArgInt(4, mailNode);
  return 0;
}

std::int32_t TolvaneCore::Init(CMessage&) {
  // The directory is shown whole, however long it is.
  std::vector<char> directory(PATH_MAX + 1, '\0');
  // ERANGE means the buffer was too small, so it is doubled and the call repeated. Any other error
  // ends the loop.
  while (getcwd(directory.data(), directory.size()) == nullptr && errno == ERANGE)
    directory.assign(directory.size() * 2, '\0');
  log.Log("Current directory is %s  Length=%d", directory.data(),
          static_cast<int>(std::strlen(directory.data())));
  return 0;
}

}  // namespace tolvane
