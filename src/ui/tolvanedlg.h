// CTolvaneDlg, Tolvane's window: the log view, the "from" and "to" node
// lists with their paths, Connect and the remote listing, Transfer file,
// Test email, EXIT, the About box, and the progress row of the request in
// hand. A view with the operator's actions over the process core; it runs
// on the main thread, while the core's work (requests, and the actions'
// use of the connection and the mail) runs where the core says
// (WindowCore::RunCoreWork), so the window keeps painting and hears EXIT.
#pragma once

#include <QDialog>
#include <QFont>
#include <string>
#include <vector>

#include "ui/dialogunits.h"
#include "ui/qtplatform.h"
#include "ui/windowcore.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;

namespace tolvane {

class LogView;
class NodeListBox;

// The messages of the window, as the operator reads them.
inline constexpr const char* NoFromNodeText = "You have to select one of the 'from' nodes first";
inline constexpr const char* NoToNodeText = "You have to select one of the 'to' nodes first";
inline constexpr const char* NoConnectionText =
    "You have to connect before you can transfer a file";
inline constexpr const char* NotLocalAndRemoteText =
    "Only transfers between the local node and a remote node are currently supported.";
inline constexpr const char* DirectoryNotFoundFormat =
    "Directory \"%s\" not found on remote node \"%s\"";
inline constexpr const char* GetFailedFormat =
    "Error %d trying to get file \"%s\" in directory \"%s\" on remote node \"%s\"";
inline constexpr const char* SendFailedFormat =
    "Error %d trying to send file \"%s\" to directory \"%s\" on remote node \"%s\"";
inline constexpr const char* ConnectFailedFormat = "Error %d connecting to remote node \"%s\"";
inline constexpr const char* NoMailNodeText =
    "Your Tolvane control file doesn't specify\nan SMTP server in the network list, so no "
    "email can be sent.";
inline constexpr const char* TestMailLogFormat =
    "A %d-line test email was sent to %s, using SMTP server %s. Error=%d";
inline constexpr const char* TestMailSubject = "Tolvane test email";
inline constexpr int TestMailLineCount = 10;
// The test mail's body: a title line, an empty line and eight lines of verse.
extern const char* const TestMailLines[TestMailLineCount];
inline constexpr const char* AboutMenuText = "&About Tolvane...";
inline constexpr const char* LogCloseName = "TOLVANE";

// Control ids, as the dialog's template numbers them.
enum DialogControlId {
  IdExit = 1,
  IdTransferFile = 1000,
  IdFromNode = 1001,
  IdToNode = 1002,
  IdFromPath = 1003,
  IdToPath = 1004,
  IdConnect = 1005,
  IdRemoteListing = 1006,
  IdTestEmail = 1007,
  IdLogList = 1011,
  IdProgressText = 1020,
  IdProgressBar = 1021,
  IdProgressRate = 1022,
};

// How often the progress row looks at the core's state.
inline constexpr int ProgressRowIntervalMs = 250;

// What CheckNodeSelection found.
enum NodeSelection {
  SelectionDownload = -1,  // "to" local, "from" remote
  SelectionNeither = 0,    // both local or both remote
  SelectionUpload = 1,     // "from" local, "to" remote
  SelectionNoFrom = 2,
  SelectionNoTo = 3,
};

class CTolvaneDlg : public QDialog {
 public:
  explicit CTolvaneDlg(WindowCore& core, QWidget* parent = nullptr);
  ~CTolvaneDlg() override;

  // The window's part of start-up, after the core's: title, fonts, node
  // lists, log view and icon.
  void InitialiseWindow();

  // Adds every node of the network list to `list`.
  void FillNodeList(NodeListBox* list);
  // 2 or 3 after its message when a list has nothing chosen, else -1, 0 or 1.
  int CheckNodeSelection(int& fromNode, int& toNode);

  // The operator's actions.
  void OnConnect();       // connects to the chosen remote node and lists its root
  void OnTransferFile();  // one file between the local node and the remote one
  void OnTestEmail();     // the fixed test mail through the mail node
  void OnOK();            // EXIT: stops the work in hand, closes the log, ends the window
  void ShowAbout();
  // Shows the core's state in the progress row now (a timer does it a few
  // times a second).
  void UpdateProgressRow();

  const DialogUnits& Units() const { return units; }
  QPushButton* ExitButton() const { return exitButton; }
  QPushButton* TransferButton() const { return transferButton; }
  NodeListBox* FromList() const { return fromList; }
  NodeListBox* ToList() const { return toList; }
  QLineEdit* FromPath() const { return fromPath; }
  QLineEdit* ToPath() const { return toPath; }
  QPushButton* ConnectButton() const { return connectButton; }
  QListWidget* RemoteListing() const { return remoteListing; }
  LogView* LogList() const { return logList; }
  QPushButton* TestEmailButton() const { return testEmailButton; }
  QAction* AboutAction() const { return aboutAction; }
  QLabel* ProgressText() const { return progressText; }
  QProgressBar* ProgressBar() const { return progressBar; }
  QLabel* ProgressRate() const { return progressRate; }

 protected:
  WindowCore& core;

  // Shows one of the window's messages: OK only, no icon.
  void Message(const std::string& text);

  // Set once EXIT began: an action whose work ends afterwards shows nothing.
  bool ending = false;

 private:
  void CreateControls();
  // Fills the remote listing: directories as " [name]" with flag 1, files
  // by name with flag 0, in byte order of the entries.
  void ShowListing(const std::vector<FtpEntry>& entries);

  // The directory that Connect lists: empty, so Connect lists the root.
  std::string remoteDirectory;
  DialogUnits units;
  QtClipboard clipboard;
  QFont normalFont;
  QFont boldFont;
  QPushButton* exitButton = nullptr;
  QPushButton* transferButton = nullptr;
  NodeListBox* fromList = nullptr;
  NodeListBox* toList = nullptr;
  QLineEdit* fromPath = nullptr;
  QLabel* fromLabel = nullptr;
  QLabel* toLabel = nullptr;
  QLineEdit* toPath = nullptr;
  QPushButton* connectButton = nullptr;
  QListWidget* remoteListing = nullptr;
  LogView* logList = nullptr;
  QPushButton* testEmailButton = nullptr;
  QAction* aboutAction = nullptr;
  QLabel* progressText = nullptr;
  QProgressBar* progressBar = nullptr;
  QLabel* progressRate = nullptr;
  QTimer* progressTimer = nullptr;
};

}  // namespace tolvane
