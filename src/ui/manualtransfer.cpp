// The window's FTP side: Connect with its listing of the remote root, and
// the manual transfer of one file between the local node and a remote one
// over the connection shared with the ftp branch of SendFile and FetchFile.
#include <QLineEdit>
#include <QListWidget>
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "ui/nodelist.h"
#include "ui/tolvanedlg.h"

namespace tolvane {

namespace {

// A message built printf-style, as long as it needs to be.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// A remote path as typed: backslashes become slashes, and it is split at
// its last slash into a directory and a file name. Without a slash it is a
// file name alone, taken in the connection's current directory.
struct RemotePath {
  bool hasDirectory = false;
  std::string directory;
  std::string file;
};

RemotePath SplitRemotePath(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  RemotePath path;
  std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) {
    path.file = text;
    return path;
  }
  path.hasDirectory = true;
  path.directory = text.substr(0, slash);
  path.file = text.substr(slash + 1);
  // "/name" names a file in the server's root; the empty text before the
  // slash would name no directory at all.
  if (path.directory.empty()) path.directory.push_back('/');
  return path;
}

}  // namespace

void CTolvaneDlg::OnConnect() {
  int fromNode = -1;
  int toNode = -1;
  int selection = CheckNodeSelection(fromNode, toNode);
  if (selection == SelectionNoFrom || selection == SelectionNoTo) return;
  int node = selection == SelectionDownload ? fromNode : toNode;

  // The connection is the core's, shared with the requests: connecting and
  // listing run where the requests run.
  std::string errorText;
  int error = 0;
  std::string pattern = remoteDirectory + "/*";
  std::vector<FtpEntry> entries;
  core.RunCoreWork([&] {
    error = core.ConnectToNode(node, &errorText);
    // A listing that fails shows what arrived before the failure, if anything.
    if (error == 0) (void)core.Ftp().List(pattern, entries);
  });
  if (ending) return;
  if (error != 0) {
    if (errorText.empty()) {
      errorText = Format(ConnectFailedFormat, error,
                         core.Network().nodes[static_cast<std::size_t>(node)].name.c_str());
    }
    Message(errorText);
    return;
  }
  remoteListing->clear();
  ShowListing(entries);
}

void CTolvaneDlg::ShowListing(const std::vector<FtpEntry>& entries) {
  struct Entry {
    std::string text;
    int isDirectory;
  };
  std::vector<Entry> shown;
  shown.reserve(entries.size());
  for (const FtpEntry& entry : entries) {
    Entry item{std::string(), entry.isDirectory ? 1 : 0};
    if (entry.isDirectory) item.text.append(" [");
    item.text.append(entry.name);
    if (entry.isDirectory) item.text.append("]");
    shown.push_back(std::move(item));
  }
  std::stable_sort(shown.begin(), shown.end(), [](const Entry& a, const Entry& b) {
    return CompareNodeTexts(a.text, b.text) < 0;
  });
  for (const Entry& entry : shown) {
    auto* item = new QListWidgetItem(ToQString(entry.text));
    item->setData(Qt::UserRole, entry.isDirectory);
    remoteListing->addItem(item);
  }
}

void CTolvaneDlg::OnTransferFile() {
  bool connected = false;
  core.RunCoreWork([&] { connected = core.Ftp().IsOpen(); });
  if (ending) return;
  if (!connected) {
    Message(NoConnectionText);
    return;
  }
  int fromNode = -1;
  int toNode = -1;
  int selection = CheckNodeSelection(fromNode, toNode);
  if (selection == SelectionNoFrom || selection == SelectionNoTo) return;
  const NetworkList& network = core.Network();
  if (selection == SelectionNeither) {
    Message(NotLocalAndRemoteText);
    return;
  }

  // What the operator typed is taken here; the transfer runs where the
  // requests run, and its outcome is shown here again.
  const bool download = selection == SelectionDownload;
  const int remoteNode = download ? fromNode : toNode;
  const NetworkNode& node = network.nodes[static_cast<std::size_t>(remoteNode)];
  RemotePath remote = SplitRemotePath(FromQString((download ? fromPath : toPath)->text()));
  // The local path is taken as typed.
  std::string localPath = FromQString((download ? toPath : fromPath)->text());
  bool directoryFound = true;
  int error = 0;
  bool refused = false;
  char response[256] = "";
  core.RunCoreWork([&] {
    if (remote.hasDirectory && core.OpenRemoteDirectory(remoteNode, remote.directory) != 0) {
      directoryFound = false;
      return;
    }
    FtpClient& ftp = core.Ftp();
    error = download ? ftp.GetFile(remote.file, localPath) : ftp.PutFile(localPath, remote.file);
    if (error != 0 && download && ftp.LastErrorIsServerRefusal()) {
      refused = true;
      ftp.LastResponse(response, sizeof response);
    }
  });
  if (ending) return;
  if (!directoryFound) {
    Message(Format(DirectoryNotFoundFormat, remote.directory.c_str(), node.name.c_str()));
    return;
  }
  if (error == 0) return;
  if (!download) {
    Message(Format(SendFailedFormat, error, remote.file.c_str(), remote.directory.c_str(),
                   node.name.c_str()));
    return;
  }
  std::string text = Format(GetFailedFormat, error, remote.file.c_str(), remote.directory.c_str(),
                            node.name.c_str());
  if (refused) {
    text += "\n\n";
    text += response;
  }
  Message(text);
}

}  // namespace tolvane
