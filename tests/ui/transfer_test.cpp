// Connect, Transfer file and Test email against real servers: pyftpdlib for
// FTP and aiosmtpd with STARTTLS for mail, started on free local ports.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "testservers.h"
#include "testsupport.h"
#include "ui/nodelist.h"
#include "ui/tolvanedlg.h"
#include "uitestsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::EnsureApplication;
using test::MakeNode;
using test::ModalAnswerer;
using test::ReadWholeFile;
using test::TestCore;
using test::WriteWholeFile;

// An empty `password` means the server's own, so the node can log in as it stands; any other text
// replaces it, which is how a test makes a login fail. An empty password itself cannot be asked
// for.
NetworkNode FtpNode(const std::string& name, const test::FtpServer& server,
                    const std::string& password = "") {
  NetworkNode node = MakeNode(name, false, ProtocolFtp, server.ServerText());
  node.userName = server.user();
  node.passwordRemote = password.empty() ? server.password() : password;
  return node;
}

// Chooses the entry whose text is `name` in a node list.
void Choose(NodeListBox* list, const std::string& name) {
  // findText gives -1 for an unknown name. The ASSERT then returns from Choose alone: the test is
  // marked failed but runs on with the old selection.
  int index = list->findText(QString::fromStdString(name));
  ASSERT_GE(index, 0) << name;
  list->setCurrentIndex(index);
}

// Pairs each row's text with the number kept under Qt::UserRole, which the tests expect to be 1
// for a directory and 0 for a file. An empty list gives an empty vector.
std::vector<std::pair<std::string, int>> Listing(QListWidget* list) {
  std::vector<std::pair<std::string, int>> entries;
  for (int i = 0; i < list->count(); ++i)
    entries.emplace_back(list->item(i)->text().toStdString(),
                         list->item(i)->data(Qt::UserRole).toInt());
  return entries;
}

// Fixture with its own FTP server, temporary folder and core for each test. The window works on
// `core`, so a test can drive the buttons and then look at the connection, the log and the files
// on both sides. If an ASSERT in SetUp fails, gtest skips the test body but still runs TearDown,
// where resetting an empty pointer does nothing.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    ASSERT_TRUE(server.Start()) << server.Error();
    core.AddNode(MakeNode("local", true, ProtocolFtp, "127.0.0.1:1"));
    // Both nodes go in before the window is built. Tests that add another node later build a new
    // window for the same reason.
    core.AddNode(FtpNode("remote", server));
    dialog = std::make_unique<CTolvaneDlg>(core);
    dialog->InitialiseWindow();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  }
  // The window goes first, while `core` and the box answerer are still alive. Left to the member
  // destructors, `boxes` would go before it.
  void TearDown() override { dialog.reset(); }

  // Tests read boxes.texts straight after a click. A message box that blocks in its own event loop
  // lets the 10 ms timer of `boxes` answer it there, so its text is recorded before the click
  // returns.
  void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
  // Sets both nodes and both paths anew, so nothing chosen earlier in the test carries over. It
  // does not press Connect; tests that need an open connection do so beforehand.
  void Upload(const std::string& localPath, const std::string& remotePath) {
    Choose(dialog->FromList(), "local");
    Choose(dialog->ToList(), "remote");
    dialog->FromPath()->setText(QString::fromStdString(localPath));
    dialog->ToPath()->setText(QString::fromStdString(remotePath));
    Click(dialog->TransferButton());
  }
  void Download(const std::string& remotePath, const std::string& localPath) {
    Choose(dialog->FromList(), "remote");
    Choose(dialog->ToList(), "local");
    dialog->FromPath()->setText(QString::fromStdString(remotePath));
    dialog->ToPath()->setText(QString::fromStdString(localPath));
    Click(dialog->TransferButton());
  }

  test::FtpServer server;
  test::TempDir local;
  TestCore core;
  std::unique_ptr<CTolvaneDlg> dialog;
  // Declared last, yet built before SetUp runs, so its constructor is what first calls
  // EnsureApplication; the call in SetUp then returns at once.
  ModalAnswerer boxes;
};

TEST_F(TransferTest, ConnectListsTheRootWhateverThePathsHold) {
  fs::create_directories(server.root() / "data" / "in");
  fs::create_directories(server.root() / "Zeta");
  WriteWholeFile(server.root() / "a.txt", "a");
  WriteWholeFile(server.root() / "B.txt", "b");
  WriteWholeFile(server.root() / "data" / "in" / "deep.txt", "deep");
  // Upload direction: the "to" node is listed.
  Choose(dialog->FromList(), "local");
  Choose(dialog->ToList(), "remote");
  // Both fields name a file two levels down. If Connect followed either path, the listing would
  // show deep.txt instead of the root's entries.
  dialog->FromPath()->setText("data/in/deep.txt");
  dialog->ToPath()->setText("data/in/deep.txt");
  Click(dialog->ConnectButton());
  EXPECT_TRUE(boxes.texts.empty());
  using Entries = std::vector<std::pair<std::string, int>>;
  // Directories carry a leading space and brackets, and the order is by character code: the space
  // puts them before the files, "Z" comes before "d", and "B" before "a".
  const Entries root{{" [Zeta]", 1}, {" [data]", 1}, {"B.txt", 0}, {"a.txt", 0}};
  EXPECT_EQ(Listing(dialog->RemoteListing()), root);
  EXPECT_TRUE(core.ftp.IsOpen());

  // Download direction: the "from" node is listed; the listing is renewed.
  fs::remove(server.root() / "a.txt");
  Choose(dialog->FromList(), "remote");
  Choose(dialog->ToList(), "local");
  Click(dialog->ConnectButton());
  // With a.txt removed on the server, the first three entries must remain. A listing left over
  // from the first click would still have four.
  EXPECT_EQ(Listing(dialog->RemoteListing()), (Entries{root[0], root[1], root[2]}));
  // TestCore counts each ConnectToNode call, so two clicks make two connections even though the
  // node is the same.
  EXPECT_EQ(core.connects, 2);
  EXPECT_EQ(core.log.LineCount(), 0u) << "Connect logs nothing";
}

TEST_F(TransferTest, BothRemoteConnectsToTheToNodeAndTransferRefuses) {
  test::FtpServer other;
  ASSERT_TRUE(other.Start()) << other.Error();
  WriteWholeFile(other.root() / "only-on-other.txt", "x");
  WriteWholeFile(server.root() / "only-on-first.txt", "x");
  core.AddNode(FtpNode("zother", other));
  // A new window sees the new node.
  dialog = std::make_unique<CTolvaneDlg>(core);
  // Node "zother" was added after SetUp built the first window, so the lists have to be filled
  // again here.
  dialog->InitialiseWindow();
  Choose(dialog->FromList(), "remote");
  Choose(dialog->ToList(), "zother");
  Click(dialog->ConnectButton());
  EXPECT_EQ(Listing(dialog->RemoteListing()),
            (std::vector<std::pair<std::string, int>>{{"only-on-other.txt", 0}}));
  // The source file does exist on the first server, so the refusal can come from the choice of
  // nodes and not from a missing file.
  dialog->FromPath()->setText("only-on-first.txt");
  dialog->ToPath()->setText("copy.txt");
  Click(dialog->TransferButton());
  // One text in the whole vector also shows that the Connect click above raised no box, although
  // both nodes are remote.
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{NotLocalAndRemoteText}));

  // Both local: the same refusal.
  boxes.texts.clear();
  Choose(dialog->FromList(), "local");
  Choose(dialog->ToList(), "local");
  Click(dialog->TransferButton());
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{NotLocalAndRemoteText}));
}

TEST_F(TransferTest, UploadTurnsBackslashesOfTheRemotePathOnlyIntoSlashes) {
  // The upload needs this directory to exist: a missing one is answered with a "not found" box, as
  // FailuresNameTheFileTheDirectoryAndTheNode shows.
  fs::create_directories(server.root() / "data" / "in");
  // A local name with a backslash in it stays as typed.
  fs::path source = local / "odd\\name.txt";
  // The line ending and the bytes 0x01 and 0xff would show up a transfer that converts text on its
  // way.
  WriteWholeFile(source, "uploaded bytes\r\n\x01\xff");
  Choose(dialog->FromList(), "local");
  Choose(dialog->ToList(), "remote");
  Click(dialog->ConnectButton());
  // Counted after Connect, so the later comparison covers the transfer alone.
  std::size_t lines = core.log.LineCount();
  Upload(source.string(), "data\\in\\file.txt");
  // gtest evaluates the streamed part only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
  EXPECT_EQ(ReadWholeFile(server.root() / "data" / "in" / "file.txt"),
            "uploaded bytes\r\n\x01\xff");
  EXPECT_EQ(core.log.LineCount(), lines) << "a transfer that succeeds logs nothing";
  EXPECT_EQ(dialog->RemoteListing()->count(), 1) << "the listing is not refreshed";
}

TEST_F(TransferTest, DownloadWritesTheLocalPathAsTyped) {
  fs::create_directories(server.root() / "data" / "out");
  WriteWholeFile(server.root() / "data" / "out" / "report.txt", "report\n");
  Choose(dialog->FromList(), "remote");
  Choose(dialog->ToList(), "local");
  Click(dialog->ConnectButton());
  fs::path target = local / "back\\slash.txt";
  // At 33 bytes the old content is longer than the 7 bytes that replace it, so a file written over
  // but not cut short would fail the comparison.
  WriteWholeFile(target, "an older file that is overwritten");
  // The remote path mixes both separators and must end up as data/out/report.txt, while the
  // backslash in the local path is part of the file's name.
  Download("data\\out/report.txt", target.string());
  EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
  EXPECT_EQ(ReadWholeFile(target), "report\n");
  // Would exist if the local backslash had been taken for a separator.
  EXPECT_FALSE(fs::exists(local / "back" / "slash.txt"));
}

TEST_F(TransferTest, PathWithoutSlashUsesTheLastConnectionAndItsDirectory) {
  test::FtpServer other;
  ASSERT_TRUE(other.Start()) << other.Error();
  core.AddNode(FtpNode("zother", other));
  dialog = std::make_unique<CTolvaneDlg>(core);
  dialog->InitialiseWindow();
  fs::create_directories(server.root() / "data");
  fs::path source = local / "plain.txt";
  WriteWholeFile(source, "plain");

  // Connected to "remote", then "zother" chosen: the file goes to "remote".
  Choose(dialog->FromList(), "local");
  Choose(dialog->ToList(), "remote");
  Click(dialog->ConnectButton());
  // Changing the selection does not touch the open connection; that takes a Connect click or a
  // path with a directory in it.
  Choose(dialog->ToList(), "zother");
  dialog->FromPath()->setText(QString::fromStdString(source.string()));
  dialog->ToPath()->setText("plain.txt");
  Click(dialog->TransferButton());
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_EQ(ReadWholeFile(server.root() / "plain.txt"), "plain");
  EXPECT_FALSE(fs::exists(other.root() / "plain.txt"));

  // A path with a directory reconnects to the chosen node; the next one
  // without a slash stays in that node's directory.
  fs::create_directories(other.root() / "in");
  // TestCore::OpenRemoteDirectory closes the connection to "remote", opens "zother" and changes to
  // "in". The connection then stays there, so second.txt lands in the same directory without
  // naming it.
  dialog->ToPath()->setText("in/first.txt");
  Click(dialog->TransferButton());
  dialog->ToPath()->setText("second.txt");
  Click(dialog->TransferButton());
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_EQ(ReadWholeFile(other.root() / "in" / "first.txt"), "plain");
  EXPECT_EQ(ReadWholeFile(other.root() / "in" / "second.txt"), "plain");
  EXPECT_FALSE(fs::exists(server.root() / "second.txt"));
}

TEST_F(TransferTest, FailedConnectLeavesNoConnectionForTransfer) {
  // Same server and user as "remote" but another password, so the connection is made and the login
  // is what fails.
  core.AddNode(FtpNode("wrong", server, "not-the-password"));
  dialog = std::make_unique<CTolvaneDlg>(core);
  dialog->InitialiseWindow();
  Choose(dialog->FromList(), "local");
  Choose(dialog->ToList(), "remote");
  Click(dialog->ConnectButton());
  // There must be an open connection to lose, or the later check that none is open would prove
  // nothing.
  ASSERT_TRUE(core.ftp.IsOpen());
  Choose(dialog->ToList(), "wrong");
  Click(dialog->ConnectButton());
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_FALSE(boxes.texts[0].empty()) << "the FTP client's own text";
  // The text is shown to the operator, so it must not repeat the password.
  EXPECT_EQ(boxes.texts[0].find("not-the-password"), std::string::npos);
  // ConnectToNode closes the old connection before it tries the new one. Otherwise the next
  // transfer could quietly go to "remote" while "wrong" is chosen.
  EXPECT_FALSE(core.ftp.IsOpen());
  Click(dialog->TransferButton());
  ASSERT_EQ(boxes.texts.size(), 2u);
  EXPECT_EQ(boxes.texts[1], NoConnectionText);
}

// Three clicks, three refusals, in this order: Transfer with nothing connected, Connect with no
// "to" node, Connect with no "from" node.
TEST_F(TransferTest, TransferWithoutAConnectionOrANodeIsRefusedFirst) {
  Click(dialog->TransferButton());
  Choose(dialog->FromList(), "local");
  Click(dialog->ConnectButton());
  Choose(dialog->ToList(), "remote");
  // Index -1 clears a combo box's selection.
  dialog->FromList()->setCurrentIndex(-1);
  Click(dialog->ConnectButton());
  EXPECT_EQ(boxes.texts,
            (std::vector<std::string>{NoConnectionText, NoToNodeText, NoFromNodeText}));
  // The refusals come before the core is asked to connect.
  EXPECT_EQ(core.connects, 0);
}

TEST_F(TransferTest, FailuresNameTheFileTheDirectoryAndTheNode) {
  fs::create_directories(server.root() / "data");
  Choose(dialog->FromList(), "local");
  Choose(dialog->ToList(), "remote");
  Click(dialog->ConnectButton());

  // A directory that is not there, either way.
  Upload((local / "x").string(), "no\\such/file.txt");
  Download("missing-dir/file.txt", (local / "y").string());
  // A file that is not there: the server's refusal follows two line feeds.
  Download("data/missing.txt", (local / "z").string());
  // Read at once, because the next transfer uses the same client and would replace the code.
  int getError = core.ftp.LastError();
  // A local file that is not there.
  Upload((local / "absent.txt").string(), "data/absent.txt");
  int putError = core.ftp.LastError();
  // An ASSERT, since the lines below index all four texts.
  ASSERT_EQ(boxes.texts.size(), 4u);
  EXPECT_EQ(boxes.texts[0], "Directory \"no/such\" not found on remote node \"remote\"");
  EXPECT_EQ(boxes.texts[1], "Directory \"missing-dir\" not found on remote node \"remote\"");
  std::string get = "Error " + std::to_string(getError) +
                    " trying to get file \"missing.txt\" in directory \"data\" on remote node "
                    "\"remote\"";
  EXPECT_NE(getError, 0);
  // The message is checked in parts: the fixed start, two line feeds, then the server's reply, of
  // which only the code 550 is looked for because its wording belongs to the server.
  EXPECT_EQ(boxes.texts[2].substr(0, get.size()), get);
  EXPECT_EQ(boxes.texts[2].substr(get.size(), 2), "\n\n") << boxes.texts[2];
  EXPECT_NE(boxes.texts[2].find("550"), std::string::npos) << boxes.texts[2];
  EXPECT_FALSE(fs::exists(local / "z")) << "nothing is left of a failed download";
  // Compared as a whole, so no server reply may follow: the local file is what is missing here.
  EXPECT_EQ(boxes.texts[3], "Error " + std::to_string(putError) +
                                " trying to send file \"absent.txt\" to directory \"data\" on "
                                "remote node \"remote\"");
}

TEST_F(TransferTest, RootFileNamedWithALeadingSlash) {
  fs::create_directories(server.root() / "data");
  WriteWholeFile(server.root() / "top.txt", "top");
  Choose(dialog->FromList(), "remote");
  Choose(dialog->ToList(), "local");
  Click(dialog->ConnectButton());
  // The part before the slash is empty and has to stand for the root, not for a missing directory.
  Download("/top.txt", (local / "top.txt").string());
  EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
  EXPECT_EQ(ReadWholeFile(local / "top.txt"), "top");
}

// The test mail.
class TestEmailTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureApplication(); }
  ModalAnswerer boxes;
};

// Protocol SMTP makes TestCore::AddNode record the first such node as the mail node. The addresses
// keep their angle brackets, which the log line repeats.
NetworkNode MailNode(const std::string& name, const std::string& server, const std::string& user,
                     const std::string& password) {
  NetworkNode node = MakeNode(name, false, ProtocolSmtp, server);
  node.userName = user;
  node.passwordRemote = password;
  node.toAddrDefault = "<operator@example.test>";
  node.fromAddrDefault = "<station@example.test>";
  return node;
}

TEST_F(TestEmailTest, WithoutAnSmtpNodeNothingIsSentOrLogged) {
  TestCore core;
  // MakeNode defaults to FTP, so the core's mail node stays at -1.
  core.AddNode(MakeNode("local", true));
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  QTest::mouseClick(dialog.TestEmailButton(), Qt::LeftButton);
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{
                             "Your Tolvane control file doesn't specify\nan SMTP server in the "
                             "network list, so no email can be sent."}));
  EXPECT_EQ(core.log.LineCount(), 0u);
}

TEST_F(TestEmailTest, FailedMailStillLogsItsLineWithTheError) {
  TestCore core;
  int port = test::FreeTcpPort();  // nothing listens there
  core.AddNode(MailNode("mailer", "//127.0.0.1:" + std::to_string(port), "u", "p"));
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  QTest::mouseClick(dialog.TestEmailButton(), Qt::LeftButton);
  EXPECT_TRUE(boxes.texts.empty()) << "the outcome is only in the log";
  ASSERT_EQ(core.log.LineCount(), 1u);
  std::string line = core.log.Line(0).text;
  std::string start =
      "A 10-line test email was sent to <operator@example.test>, using SMTP server mailer. Error=";
  // An ASSERT, because the next line reads from just past this prefix. The line says "was sent"
  // even on failure; the number after "Error=" is what tells the outcome.
  ASSERT_EQ(line.substr(0, start.size()), start);
  // atoi gives 0 for text that is not a number, so a line without an error code fails here too.
  EXPECT_NE(std::atoi(line.c_str() + start.size()), 0) << line;
}

TEST_F(TestEmailTest, MailArrivesWithCcAndMessageId) {
  test::SmtpServer smtp;
  ASSERT_TRUE(smtp.Start()) << smtp.Error();
  // Both variables must be set before the clicks. They are removed right after them and before the
  // first ASSERT that could leave the test, so later tests do not inherit them.
  setenv("TOLVANE_MAIL_CA_FILE", smtp.caFile().c_str(), 1);
  setenv("TOLVANE_TEST_MAIL_CC", "<copy@example.test>", 1);
  TestCore core;
  core.AddNode(MakeNode("local", true));
  core.AddNode(MailNode("mailer", "//127.0.0.1:" + std::to_string(smtp.port()), smtp.user(),
                        smtp.password()));
  // A second mail node on a port the test server does not use. The log must still name "mailer",
  // as AddNode keeps the first SMTP node.
  core.AddNode(MailNode("second", "//127.0.0.1:1", "x", "y"));
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  QTest::mouseClick(dialog.TestEmailButton(), Qt::LeftButton);
  // Sent twice so that two Message-IDs can be compared.
  QTest::mouseClick(dialog.TestEmailButton(), Qt::LeftButton);
  unsetenv("TOLVANE_TEST_MAIL_CC");
  unsetenv("TOLVANE_MAIL_CA_FILE");

  ASSERT_EQ(core.log.LineCount(), 2u);
  EXPECT_EQ(core.log.Line(0).text,
            "A 10-line test email was sent to <operator@example.test>, using SMTP server "
            "mailer. Error=0");
  auto mails = smtp.Messages();
  ASSERT_EQ(mails.size(), 2u);
  const std::string& data = mails[0].data;
  EXPECT_NE(data.find("Cc: <copy@example.test>"), std::string::npos) << data;
  EXPECT_NE(data.find("Subject: Tolvane test email"), std::string::npos) << data;
  // The matches point into the strings of `mails`, which therefore has to outlive them.
  std::smatch id[2];
  std::regex pattern("Message-ID: <?Tolvane_([0-9]{12})>?");
  ASSERT_TRUE(std::regex_search(mails[0].data, id[0], pattern)) << mails[0].data;
  ASSERT_TRUE(std::regex_search(mails[1].data, id[1], pattern)) << mails[1].data;
  EXPECT_NE(id[0][1].str(), id[1][1].str()) << "each test mail has its own identifier";
  for (int i = 0; i < TestMailLineCount; ++i) {
    // Empty lines are skipped because find("") succeeds on any text.
    if (*TestMailLines[i] != '\0') {
      EXPECT_NE(data.find(TestMailLines[i]), std::string::npos);
    }
  }
  EXPECT_EQ(TestMailLines[0][0], '\t');
  EXPECT_EQ(std::string(TestMailLines[1]), "");
  std::vector<std::string> recipients = mails[0].recipients;
  // The order in which the server was given the recipients is not part of the test.
  std::sort(recipients.begin(), recipients.end());
  // The Cc address must be a real recipient and not just a header; the server sees both addresses
  // without brackets.
  EXPECT_EQ(recipients, (std::vector<std::string>{"copy@example.test", "operator@example.test"}));
  // The body ends with the verse's last line: no extra empty lines.
  std::string last = std::string(TestMailLines[TestMailLineCount - 1]);
  // Takes everything from the last occurrence of the closing line. One line ending, or none, may
  // follow; a blank line after it fails.
  std::string tail = data.substr(data.rfind(last));
  EXPECT_TRUE(tail == last + "\r\n" || tail == last + "\n" || tail == last) << tail;
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The window as an operator sees it, with nodes chosen, a listing shown and
// a few log lines, saved as a test artefact (build/tests/ui/window.png).
TEST_F(TransferTest, ScreenshotWithNodesChosenAndAListing) {
  fs::create_directories(server.root() / "incoming");
  fs::create_directories(server.root() / "archive");
  for (const char* name : {"detector_0412.fits", "enclosure.log", "run_summary.txt", "notes.txt"})
    WriteWholeFile(server.root() / name, name);
  // These lines are written by hand to fill the log for the picture; no control file is read.
  core.log.Log("Starting Tolvane v0.07  12/16/13");
  core.log.Log("Startup delay was 0 sec");
  core.log.Log("Tolvane is running stand-alone");
  core.log.Log("Variables from control file, TolvaneControlFile.txt:");
  core.log.Log(" 0* Name = \"local\"  Protocol = ftp");
  core.log.Log(" 1  Name = \"remote\"  Protocol = ftp");
  core.log.Log("No SMTP server; email will not be functional");
  Choose(dialog->FromList(), "local");
  Choose(dialog->ToList(), "remote");
  // The paths are for show, as Transfer is not pressed.
  dialog->FromPath()->setText("/data/outgoing/run_summary.txt");
  dialog->ToPath()->setText("incoming\\run_summary.txt");
  Click(dialog->ConnectButton());
  // Two directories and four files.
  ASSERT_EQ(dialog->RemoteListing()->count(), 6);
  QCoreApplication::processEvents();
  QImage shot = dialog->grab().toImage();
  fs::path file = fs::path(TOLVANE_BINARY_DIR) / "tests" / "ui" / "window.png";
  // QImage::save does not create folders, so build/tests/ui must already be there.
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string())));
  // The picture is in device pixels: a window of 800 by 600 at a ratio of 2 gives 1600 by 1200.
  EXPECT_EQ(shot.size(), dialog->size() * dialog->devicePixelRatio());
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A mail node written "smtps://..." reaches a server that speaks only
// implicit TLS.
TEST_F(TestEmailTest, MailArrivesOverImplicitTls) {
  test::SmtpServer smtp;
  test::SmtpServer::Options options;
  options.tls = test::SmtpTls::Implicit;
  ASSERT_TRUE(smtp.Start(options)) << smtp.Error();
  // Has to be in place before the click and stays alive until the test returns.
  test::ScopedEnvironment ca("TOLVANE_MAIL_CA_FILE", smtp.caFile().string());
  TestCore core;
  NetworkNode node = MailNode("mailer", "//127.0.0.1:" + std::to_string(smtp.port()), smtp.user(),
                              smtp.password());
  // Set directly, since no control file is read here; the server text keeps the same "//host:port"
  // form as in the STARTTLS test.
  node.implicitTls = true;
  core.AddNode(node);
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  QTest::mouseClick(dialog.TestEmailButton(), Qt::LeftButton);
  ASSERT_EQ(core.log.LineCount(), 1u);
  EXPECT_EQ(core.log.Line(0).text,
            "A 10-line test email was sent to <operator@example.test>, using SMTP server "
            "mailer. Error=0");
  ASSERT_EQ(smtp.Messages().size(), 1u);
  EXPECT_NE(smtp.Messages()[0].data.find("Subject: Tolvane test email"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
