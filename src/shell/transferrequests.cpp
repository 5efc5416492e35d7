// SendFile and FetchFile: one file to or from a node of the network list,
// over SFTP or over the shared FTP connection, and that connection.
#include <array>
#include <string_view>

#include "messaging/argumenttext.h"
#include "messaging/receivearguments.h"
#include "net/sftp.h"
#include "shell/tolvanecore.h"

namespace tolvane {

namespace {

// A request's text as the transfers take it: gathered into a zeroed buffer
// of 555 bytes whose last byte is then a NUL, so that every string, the
// last included, ends inside the buffer.
struct TransferText {
  char buffer[TransferTextCapacity] = {};
  std::size_t length = 0;
  int gathered = 0;
  std::array<std::string_view, 5> strings;

  TransferText(CMessageArea& area, CMessage& request) {
    std::int32_t argCount = 0;
    std::uint8_t pieceCode = 0;
    gathered = ReceiveArguments(area, request, ArgumentWaitSeconds, argCount, pieceCode, buffer,
                                sizeof buffer, length);
    buffer[sizeof buffer - 1] = '\0';
    if (length > sizeof buffer) length = sizeof buffer;
  }
  // A text that must not be carried out even in part: too long, or broken
  // off by another request's records.
  bool Unusable() const { return gathered == ArgumentsTooLong || gathered == ArgumentsBroken; }
  // 0, or the position of the first string the text does not reach.
  int Split() { return SplitArgumentText(std::string_view(buffer, length), strings); }
  // String i as a C text: every non-empty string ends in a NUL inside the
  // buffer; an empty one may start just past it.
  const char* operator[](std::size_t i) const {
    return strings[i].empty() ? "" : strings[i].data();
  }
};

// The local path of a transfer: directory, separator, file name. The
// separator is always put in, even after a directory that ends in one.
std::string LocalPath(const char* directory, const char* file) {
  return std::string(directory) + "/" + file;
}

// While an ftp transfer runs, the FTP client's notes (a stall, a retry) go
// to the log as lines of the request.
class FtpNotesToLog {
 public:
  FtpNotesToLog(FtpClient& ftp, RunningLog& log, std::int32_t serial) : ftp_(ftp) {
    ftp_.SetNoteSink([&log, serial](const std::string& line) {
      log.Log("%s  Serial=%d", line.c_str(), serial);
    });
  }
  ~FtpNotesToLog() { ftp_.SetNoteSink({}); }
  FtpNotesToLog(const FtpNotesToLog&) = delete;
  FtpNotesToLog& operator=(const FtpNotesToLog&) = delete;

 private:
  FtpClient& ftp_;
};

// An SFTP transfer's context: the node's name, and its lines (a stall, a
// retry, a resume) logged as they happen, with the request's serial.
SftpTransferContext TransferContext(RunningLog& log, const char* nodeName, std::int32_t serial) {
  SftpTransferContext context;
  context.nodeName = nodeName;
  context.note = [&log, serial](const std::string& line) {
    log.Log("%s  Serial=%d", line.c_str(), serial);
  };
  return context;
}

}  // namespace

int TolvaneCore::ConnectToNode(int node, std::string* errorText) {
  ftp->Close();
  const NetworkNode& target = control.network.nodes[node];
  int error = ftp->Open(target.serverName, target.userName, target.passwordRemote, target.name);
  if (error != 0 && errorText != nullptr) *errorText = ftp->ErrorText();
  return error;
}

int TolvaneCore::OpenRemoteDirectory(int node, std::string_view directory) {
  int error = ConnectToNode(node);
  if (error != 0) return error;
  return ftp->ChangeDirectory(directory);
}

std::int32_t TolvaneCore::SendFile(CMessage& request) {
  TransferText text(area, request);
  if (text.Unusable()) {
    log.Log("Error %d unpacking send file message Serial=%d", text.gathered, request.serial);
    progress.SetOutcome(text.gathered);
    return 0;
  }
  if (int position = text.Split(); position != 0) {
    log.Log("Error %d unpacking send file message Serial=%d", position, request.serial);
    progress.SetOutcome(position);
    return 0;
  }
  const char* localDir = text[0];
  const char* localFile = text[1];
  const char* nodeName = text[2];
  const char* remoteDir = text[3];
  const char* remoteFile = text[4];

  int node = FindNetworkNode(control.network, nodeName);
  if (node < 0) {
    log.Log("Remote node \"%s\" not in network list  Serial=%d", nodeName, request.serial);
    return 0;
  }
  std::string source = LocalPath(localDir, localFile);
  const NetworkNode& target = control.network.nodes[node];
  progress.SetTarget(source, nodeName);

  int failure = 0;
  std::string sizeCheckLine;
  if (target.protocol == ProtocolSftp) {
    SftpTransferContext context = TransferContext(log, nodeName, request.serial);
    failure = SftpSendFile(target.serverName.c_str(), target.userName.c_str(),
                           target.passwordRemote.c_str(), localDir, localFile, remoteDir,
                           remoteFile, context);
    sizeCheckLine = context.sizeCheckLine;
  } else {
    FtpNotesToLog notes(*ftp, log, request.serial);
    int code = OpenRemoteDirectory(node, remoteDir);
    if (code != 0) {
      log.Log("Error %d connecting or setting remote directory \"%s\"  Serial=%d", code, remoteDir,
              request.serial);
      progress.SetOutcome(code);
      return 0;
    }
    failure = ftp->PutFile(source, remoteFile);
    sizeCheckLine = ftp->SizeCheckLine();
  }
  if (!sizeCheckLine.empty()) log.Log("%s  Serial=%d", sizeCheckLine.c_str(), request.serial);

  progress.SetOutcome(failure);
  if (failure != 0)
    log.Log("Error %d sending file %s to \\\\%s\\%s\\%s  Serial=%d", failure, source.c_str(),
            nodeName, remoteDir, remoteFile, request.serial);
  else
    log.Log("Sent file %s to \\\\%s\\%s\\%s  Serial=%d", source.c_str(), nodeName, remoteDir,
            remoteFile, request.serial);
  return 0;
}

std::int32_t TolvaneCore::FetchFile(CMessage& request) {
  TransferText text(area, request);
  if (text.Unusable()) {
    log.Log("Error %d unpacking fetch file message  Serial=%d", text.gathered, request.serial);
    progress.SetOutcome(text.gathered);
    return 0;
  }
  if (text.gathered != 0) {
    log.Log("Error %d receiving fetch file message  Serial=%d", text.gathered, request.serial);
    progress.SetOutcome(text.gathered);
    return 0;
  }
  if (int position = text.Split(); position != 0) {
    log.Log("Error %d unpacking fetch file message  Serial=%d", position, request.serial);
    progress.SetOutcome(position);
    return 0;
  }
  const char* nodeName = text[0];
  const char* remoteDir = text[1];
  const char* remoteFile = text[2];
  const char* localDir = text[3];
  const char* localFile = text[4];

  int node = FindNetworkNode(control.network, nodeName);
  if (node < 0) {
    log.Log("Remote node \"%s\" not in network list  Serial=%d", nodeName, request.serial);
    return 0;
  }
  std::string target = LocalPath(localDir, localFile);
  const NetworkNode& source = control.network.nodes[node];
  progress.SetTarget(std::string(remoteDir) + "/" + remoteFile, nodeName);

  int failure = 0;
  std::string sizeCheckLine;
  if (source.protocol == ProtocolSftp) {
    SftpTransferContext context = TransferContext(log, nodeName, request.serial);
    failure = SftpFetchFile(source.serverName.c_str(), source.userName.c_str(),
                            source.passwordRemote.c_str(), remoteDir, remoteFile, localDir,
                            localFile, context);
    sizeCheckLine = context.sizeCheckLine;
  } else {
    FtpNotesToLog notes(*ftp, log, request.serial);
    int code = OpenRemoteDirectory(node, remoteDir);
    if (code != 0) {
      log.Log("Error %d connecting or setting remote directory \"%s\"  Serial=%d", code, remoteDir,
              request.serial);
      progress.SetOutcome(code);
      return 0;
    }
    failure = ftp->GetFile(remoteFile, target);
    sizeCheckLine = ftp->SizeCheckLine();
  }
  if (!sizeCheckLine.empty()) log.Log("%s  Serial=%d", sizeCheckLine.c_str(), request.serial);

  progress.SetOutcome(failure);
  if (failure != 0)
    log.Log("Error %d fetching file \\\\%s\\%s\\%s as %s  Serial=%d", failure, nodeName, remoteDir,
            remoteFile, target.c_str(), request.serial);
  else
    log.Log("Fetched file \\\\%s\\%s\\%s as %s  Serial=%d", nodeName, remoteDir, remoteFile,
            target.c_str(), request.serial);
  return 0;
}

}  // namespace tolvane
