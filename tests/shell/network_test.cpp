// SendFile, FetchFile and Email_Send through a real Tolvane process, against
// the real SFTP, FTP and SMTP servers of the test harness on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "station.h"
#include "testservers.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Decimal text of the serial, as Tolvane's log lines end with it: a message with serial 7 gives
// "7" for "  Serial=7".
std::string Serial(const CMessage& m) {
  return std::to_string(m.serial);
}

// The station started with one network node, "depot", on the FTP server.
void StartWithFtpDepot(Station& station, const FtpServer& ftp) {
  // The control file and the area must exist before Tolvane starts, so the order of these three
  // steps matters. The callers start the FTP server first, because its address and login are
  // written into the control file here.
  station.WriteControl(
      {NetworkLine("depot", "ftp:" + ftp.ServerText(), ftp.user(), ftp.password())});
  station.CreateArea();
  station.StartAndWaitReady();
}

// The log line that follows "* Received message" for the request.
std::string HandlerLine(Station& station, const CMessage& reply) {
  // The reply carries the request's own operation and serial, so it is enough to rebuild the line
  // logged on receipt. The serial makes the match unique among several requests of the same kind
  // in one test.
  std::string received = std::string("* Received message from Drovan: op=") +
                         OpName(Tolvane, reply.op) + "  serial=" + Serial(reply);
  int at = station.WaitForLine(received);
  // A readable text comes back instead of a failed assertion, so the caller's EXPECT_EQ shows what
  // was missing. It also keeps the negative index away from the reads and the cast below.
  if (at < 0) return "(no received line)";
  // The line that reports the result is logged after the handler's own, so once it is there the
  // line at index at + 1 has been written. Reading at once could find the received line as the
  // last one. The outcome of this wait is not checked; the bounds test below covers a log that is
  // still too short.
  station.WaitForLine("Error from operation=" + std::to_string(reply.result), at);
  std::vector<std::string> lines = station.LogLines();
  return static_cast<std::size_t>(at + 1) < lines.size() ? lines[at + 1] : "(none)";
}

// One Tolvane serves a send, a fetch of the same file and then three requests that fail in
// different ways. A failed transfer still answers with result 0, so the outcome has to be read
// from the log line and from the files.
TEST(ShellNetwork, SendAndFetchOverSftp) {
  SshServer ssh;
  ASSERT_TRUE(ssh.Start()) << ssh.Error();
  Station station;
  // A process gets its environment when it is started, so the known hosts file has to be named
  // before StartAndWaitReady.
  setenv("TOLVANE_KNOWN_HOSTS", ssh.knownHostsFile().c_str(), 1);
  station.WriteControl(
      {NetworkLine("archive", "sftp:" + ssh.ServerText(), ssh.user(), ssh.password())});
  station.CreateArea();
  station.StartAndWaitReady();

  fs::path remote = ssh.MakeHomeFolder("incoming");
  std::string local = station.Scratch().string();
  // 100,003 bytes, whose last three differ from the rest, so a lost tail shows in the comparison.
  // The space in the name checks that a string of the request is not split at blanks.
  WriteWholeFile(station.Scratch() / "frame 1.dat", std::string(100000, 'x') + "end");

  // SendFile takes local directory, local file, node, remote directory, remote file. The two file
  // names differ, so a mix-up of source and target would show.
  CMessage reply =
      station.Call(OpSendFile, {local, "frame 1.dat", "archive", remote.string(), "frame.dat"});
  EXPECT_EQ(reply.result, 0);
  // The log joins the local path with "/" and writes the remote one as \\node\directory\file. The
  // remote directory keeps its own slashes between the backslashes.
  EXPECT_EQ(HandlerLine(station, reply), "Sent file " + local + "/frame 1.dat to \\\\archive\\" +
                                             remote.string() +
                                             "\\frame.dat  Serial=" + Serial(reply));
  // The SFTP server runs on this machine, so its copy can be read straight from disk, without
  // trusting a second transfer.
  EXPECT_EQ(ReadWholeFile(remote / "frame.dat"), std::string(100000, 'x') + "end");

  // FetchFile names the remote side first: node, remote directory, remote file, then local
  // directory and local file. The new name "back.dat" keeps the fetched bytes apart from the file
  // that was sent.
  reply = station.Call(OpFetchFile, {"archive", remote.string(), "frame.dat", local, "back.dat"});
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(HandlerLine(station, reply), "Fetched file \\\\archive\\" + remote.string() +
                                             "\\frame.dat as " + local +
                                             "/back.dat  Serial=" + Serial(reply));
  EXPECT_EQ(ReadWholeFile(station.Scratch() / "back.dat"), std::string(100000, 'x') + "end");

  // A missing local file: the transfer's -3, still result 0.
  reply = station.Call(OpSendFile, {local, "missing.dat", "archive", remote.string(), "m.dat"});
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(HandlerLine(station, reply), "Error -3 sending file " + local +
                                             "/missing.dat to \\\\archive\\" + remote.string() +
                                             "\\m.dat  Serial=" + Serial(reply));

  // Four complete strings: the remote file name is empty, refused with -2.
  reply = station.Call(OpSendFile, {local, "frame 1.dat", "archive", remote.string()});
  // With an empty remote file name nothing stands between the last backslash and the two blanks
  // before "Serial=".
  EXPECT_EQ(HandlerLine(station, reply), "Error -2 sending file " + local +
                                             "/frame 1.dat to \\\\archive\\" + remote.string() +
                                             "\\  Serial=" + Serial(reply));

  // A text that ends inside string 3: position 4.
  Station::Request cut;
  // Counted from 0, the local directory, "frame 1.dat" and "archive" are strings 0 to 2, and
  // "/rem" is string 3, left without its end. The error number is one more than the index of the
  // broken string: 3 + 1 = 4.
  cut.op = OpSendFile;
  cut.text = ArgumentText({local, "frame 1.dat", "archive"}) + "/rem";
  std::int32_t serial = station.Send(cut);
  // A request sent with default settings gets two answers under one serial, the acknowledgement
  // first and then the reply. Even a text that cannot be unpacked gets both.
  ASSERT_TRUE(station.TakeReply(serial).has_value());
  ASSERT_TRUE(station.TakeReply(serial).has_value());
  EXPECT_GE(
      station.WaitForLine("Error 4 unpacking send file message Serial=" + std::to_string(serial)),
      0);
  // Taken out again so that a Tolvane started by a later test in this process does not inherit it.
  unsetenv("TOLVANE_KNOWN_HOSTS");
}

// The FTP counterpart of the SFTP test, with the failures that depend on the server: a missing
// remote directory, a missing remote file, and nodes that the control file does not name.
TEST(ShellNetwork, SendAndFetchOverFtpAndUnknownNodes) {
  FtpServer ftp;
  ASSERT_TRUE(ftp.Start()) << ftp.Error();
  // The server shows its root folder as "/", so the "/upload" of the requests is this folder on
  // disk.
  fs::create_directories(ftp.root() / "upload");
  Station station;
  StartWithFtpDepot(station, ftp);
  std::string local = station.Scratch().string();
  WriteWholeFile(station.Scratch() / "report.txt", "report\n");

  CMessage reply =
      station.Call(OpSendFile, {local, "report.txt", "depot", "/upload", "report.txt"});
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(HandlerLine(station, reply), "Sent file " + local +
                                             "/report.txt to \\\\depot\\/upload\\report.txt  "
                                             "Serial=" +
                                             Serial(reply));
  EXPECT_EQ(ReadWholeFile(ftp.root() / "upload" / "report.txt"), "report\n");

  // The local directory ends in a separator: it is put in all the same.
  reply = station.Call(OpFetchFile, {"depot", "/upload", "report.txt", local + "/", "copy.txt"});
  EXPECT_EQ(HandlerLine(station, reply), "Fetched file \\\\depot\\/upload\\report.txt as " + local +
                                             "//copy.txt  Serial=" + Serial(reply));
  // The doubled slash in the logged path does no harm: POSIX reads repeated slashes inside a path
  // as one, so the file lies directly in the scratch folder.
  EXPECT_EQ(ReadWholeFile(station.Scratch() / "copy.txt"), "report\n");

  // A remote directory that is not there: the FTP client's error number.
  reply = station.Call(OpSendFile, {local, "report.txt", "depot", "/nowhere", "r.txt"});
  EXPECT_EQ(reply.result, 0);
  std::string line = HandlerLine(station, reply);
  // The number after "Error " is left open and just the text around it is compared. This line
  // replaces the usual "sending file" line, because the request fails before a transfer begins.
  EXPECT_TRUE(line.rfind("Error ", 0) == 0 &&
              line.find(" connecting or setting remote directory \"/nowhere\"  Serial=" +
                        Serial(reply)) != std::string::npos)
      << line;

  // A remote file that is not there: the get's error, nothing left behind.
  reply = station.Call(OpFetchFile, {"depot", "/upload", "absent.txt", local, "absent.txt"});
  line = HandlerLine(station, reply);
  // Here the directory exists, so the failure comes from the transfer itself and the line names
  // both paths, unlike the failed directory change above.
  EXPECT_TRUE(line.rfind("Error ", 0) == 0 &&
              line.find(" fetching file \\\\depot\\/upload\\absent.txt as " + local +
                        "/absent.txt  Serial=" + Serial(reply)) != std::string::npos)
      << line;
  EXPECT_FALSE(fs::exists(station.Scratch() / "absent.txt"));

  // Nodes that are not in the list: one line each, no connection.
  for (std::int32_t op : {OpSendFile, OpFetchFile}) {
    // The unknown node stands at index 2 for SendFile and at index 0 for FetchFile, so both
    // layouts are needed to show that the right string is looked up.
    std::vector<std::string> strings =
        op == OpSendFile ? std::vector<std::string>{local, "report.txt", "nowhere", "/upload", "x"}
                         : std::vector<std::string>{"nowhere", "/upload", "x", local, "x"};
    reply = station.Call(op, strings);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(HandlerLine(station, reply),
              "Remote node \"nowhere\" not in network list  Serial=" + Serial(reply));
  }
}

// Email_Send names no node, so Tolvane has to find the mail node in its list by itself. Three
// mails go through one process: two announced body lines, a count above the limit, and a negative
// count.
TEST(ShellNetwork, EmailThroughTheMailNode) {
  SmtpServer smtp;
  ASSERT_TRUE(smtp.Start()) << smtp.Error();
  Station station;
  setenv("TOLVANE_MAIL_CA_FILE", smtp.caFile().c_str(), 1);
  // The mail node is deliberately not the first entry, so taking entry 0 would fail. No request in
  // this test uses "archive", and nothing needs to listen at its address.
  station.WriteControl({NetworkLine("archive", "sftp:127.0.0.1:1"),
                        NetworkLine("mail", smtp.Url(), smtp.user(), smtp.password(),
                                    "ops@example.test", "station@example.test")});
  station.CreateArea();
  station.StartAndWaitReady();

  // Empty recipient and sender: the mail node's defaults; a Cc; two lines
  // announced by argCount and twelve clipped to ten elsewhere.
  CMessage reply = station.Call(
      OpEmailSend, {"", "", "cc@example.test", "Nightly report", "first line", "second line"}, 2);
  // The strings are recipient, sender, Cc, subject and then the body lines; the last argument of
  // Call is argCount, which tells how many body lines to take.
  EXPECT_EQ(reply.result, 0);
  std::string send = HandlerLine(station, reply);
  EXPECT_EQ(send,
            "Send email to mail  Subj: Nightly report  Body 2 lines  Serial=" + Serial(reply));
  // This line gives the outcome of the sending itself, which the reply's result does not tell.
  // Waiting for it first means the server's list is read after the mail has been handed over.
  EXPECT_GE(station.WaitForLine("Email result=0"), 0) << station.Output() << station.Errors();
  std::vector<ReceivedMail> mails = smtp.Messages();
  // An assertion that ends the test, since mails[0] is read next. Exactly one also shows that the
  // mail was not sent twice.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].mailFrom, "station@example.test");
  // The envelope holds the default recipient first and then the Cc address: a Cc must be a
  // recipient of its own, as the header line alone delivers nothing.
  EXPECT_EQ(mails[0].recipients, (std::vector<std::string>{"ops@example.test", "cc@example.test"}));
  const std::string& data = mails[0].data;
  EXPECT_NE(data.find("Subject: Nightly report"), std::string::npos) << data;
  EXPECT_NE(data.find("To: ops@example.test"), std::string::npos);
  EXPECT_NE(data.find("Cc: cc@example.test"), std::string::npos);
  // Just the fixed start of the identifier is compared, since time and serial vary from run to
  // run. The prefix shows that the long form was chosen, which happens when the identifier has at
  // most 86 characters.
  EXPECT_NE(data.find("Message-ID: Tolv_v0.07_mail_UTC"), std::string::npos) << data;
  EXPECT_NE(data.find("first line"), std::string::npos);
  EXPECT_NE(data.find("second line"), std::string::npos);

  // argCount 12 takes ten body lines.
  std::vector<std::string> strings = {"to@example.test", "from@example.test", "", "Ten"};
  for (int i = 0; i < 10; ++i) strings.push_back("line " + std::to_string(i));
  reply = station.Call(OpEmailSend, strings, 12);
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(HandlerLine(station, reply),
            "Send email to mail  Subj: Ten  Body 10 lines  Serial=" + Serial(reply));
  // The first mail has already left an "Email result=0" in the log. The search therefore begins at
  // this mail's own "Send email" line; from the start of the log it would match the old line at
  // once and prove nothing.
  ASSERT_GE(station.WaitForLine("Email result=0", static_cast<std::size_t>(station.WaitForLine(
                                                      "Send email to mail  Subj: Ten  Body 10 "
                                                      "lines  Serial=" +
                                                      Serial(reply)))),
            0);
  mails = smtp.Messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(mails[1].data.find("line 9"), std::string::npos);

  // A negative count counts as no body line.
  reply = station.Call(OpEmailSend, {"", "", "", "Empty"}, -3);
  EXPECT_EQ(HandlerLine(station, reply),
            "Send email to mail  Subj: Empty  Body 0 lines  Serial=" + Serial(reply));
  unsetenv("TOLVANE_MAIL_CA_FILE");
}

// A transfer whose sizes differ is a failure with a line of its own.
TEST(ShellNetwork, ShortTransfersAreLoggedWithTheirSizes) {
  SshServer ssh;
  ASSERT_TRUE(ssh.Start()) << ssh.Error();
  FtpServer ftp;
  FtpServer::Faults keepTen;
  // The server keeps the first 10 bytes of an upload, so its copy ends up shorter than the local
  // file.
  keepTen.keepUploadBytes = 10;
  ASSERT_TRUE(ftp.Start(keepTen)) << ftp.Error();
  Station station;
  setenv("TOLVANE_KNOWN_HOSTS", ssh.knownHostsFile().c_str(), 1);
  station.WriteControl(
      {NetworkLine("archive", "sftp:" + ssh.ServerText(), ssh.user(), ssh.password()),
       NetworkLine("depot", "ftp:" + ftp.ServerText(), ftp.user(), ftp.password())});
  station.CreateArea();
  station.StartAndWaitReady();
  fs::path remote = ssh.MakeHomeFolder("incoming");
  // The upload is written through the link into /dev/null, which accepts the bytes and still has
  // size 0. So the SFTP transfer runs without a write error and just the comparison of sizes, 100
  // against 0, can notice the loss.
  fs::create_symlink("/dev/null", remote / "void.dat");
  std::string local = station.Scratch().string();
  WriteWholeFile(station.Scratch() / "frame.dat", std::string(100, 'x'));

  struct Case {
    std::string node, remoteDirectory, remoteFile;
    std::string serverCopy;  // the bytes the server ends up with
  } cases[] = {
      {"archive", remote.string(), "void.dat", "0"},
      {"depot", "/", "frame.dat", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    CMessage reply =
        station.Call(OpSendFile, {local, "frame.dat", c.node, c.remoteDirectory, c.remoteFile});
    // HandlerLine returns the first line after the received one, which is the size line. The usual
    // error line comes later and is waited for separately below.
    EXPECT_EQ(HandlerLine(station, reply),
              "Size check failed after sending: the local file has 100 bytes, the server's copy " +
                  c.serverCopy + "  Serial=" + Serial(reply));
    EXPECT_GE(station.WaitForLine("Error 18 sending file " + local + "/frame.dat to \\\\" + c.node +
                                  "\\" + c.remoteDirectory + "\\" + c.remoteFile +
                                  "  Serial=" + Serial(reply)),
              0);
  }
  unsetenv("TOLVANE_KNOWN_HOSTS");
}

// A long node name and server text once made an identifier too long for
// its header line, and every mail failed.
TEST(ShellNetwork, EmailFromAMailNodeWithALongName) {
  SmtpServer smtp;
  ASSERT_TRUE(smtp.Start()) << smtp.Error();
  Station station;
  setenv("TOLVANE_MAIL_CA_FILE", smtp.caFile().c_str(), 1);
  // 47 + 30 = 77 characters. With a one-digit serial the part "_date_time_serial_1_" takes 21, so
  // even the short form without server text is 98 long, over the limit of 86. The name itself has
  // to be cut, here to 65 characters.
  const std::string name = "mail-relay-of-the-northern-observatory-station-" + std::string(30, 'x');
  station.WriteControl({NetworkLine(name, smtp.Url(), smtp.user(), smtp.password(),
                                    "ops@example.test", "station@example.test")});
  station.CreateArea();
  station.StartAndWaitReady();
  CMessage reply = station.Call(OpEmailSend, {"", "", "", "Nightly report", "one line"}, 1);
  EXPECT_EQ(reply.result, 0);
  EXPECT_GE(station.WaitForLine("Email result=0"), 0) << station.Errors();
  std::vector<ReceivedMail> mails = smtp.Messages();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& data = mails[0].data;
  // The search includes the line break before the header name, so it matches at the start of a
  // line. The + 2 below skips that CR and LF, and the text then runs up to the next line break.
  std::size_t id = data.find("\r\nMessage-ID: ");
  ASSERT_NE(id, std::string::npos) << data;
  std::string line = data.substr(id + 2, data.find("\r\n", id + 2) - id - 2);
  // The + 1 stands for the LF that ends the line in Tolvane's own count: 12 for "Message-ID: ", at
  // most 86 for the identifier and 1 for the LF make 99.
  EXPECT_LE(line.size() + 1, 99u) << line;
  // The underscores on both sides prove that the serial and the line count 1 came through whole.
  // They keep identifiers apart when the node name is cut.
  EXPECT_NE(line.find("_" + Serial(reply) + "_1_"), std::string::npos) << line;
  unsetenv("TOLVANE_MAIL_CA_FILE");
}

// The login is refused because the control file holds a wrong password. The reply says 0 all the
// same, so the "Email result=" line is where the failure can be seen.
TEST(ShellNetwork, FailedMailIsToldByItsCodeAndStillAnswersZero) {
  SmtpServer smtp;
  ASSERT_TRUE(smtp.Start()) << smtp.Error();
  Station station;
  setenv("TOLVANE_MAIL_CA_FILE", smtp.caFile().c_str(), 1);
  station.WriteControl({NetworkLine("mail", smtp.Url(), smtp.user(), "wrong-password",
                                    "ops@example.test", "station@example.test")});
  station.CreateArea();
  station.StartAndWaitReady();
  // The number of lines logged so far is the index of the next one, so the search below skips what
  // was written at the start.
  std::size_t before = station.LogLines().size();
  CMessage reply = station.Call(OpEmailSend, {"", "", "", "s"}, 0);
  EXPECT_EQ(reply.result, 0);
  // Only the start of the line is matched, because the test does not fix which error code a
  // refused login gives, just that it is not 0.
  int result = station.WaitForLineStart("Email result=", before);
  ASSERT_GE(result, 0);
  std::vector<std::string> lines = station.LogLines();
  EXPECT_NE(lines[result], "Email result=0");
  EXPECT_EQ(lines[result + 1], "Email log is in file stderr_output.txt");
  EXPECT_TRUE(smtp.Messages().empty());
  // The password never shows in what Tolvane wrote.
  EXPECT_EQ(station.Errors().find("wrong-password"), std::string::npos);
  EXPECT_EQ(station.Output().find("wrong-password"), std::string::npos);
  unsetenv("TOLVANE_MAIL_CA_FILE");
}

}  // namespace
}  // namespace tolvane::test

namespace tolvane::test {
namespace {

// An ftp transfer that stalls ends with 28 after the stall limit, its line
// names the phase, and the queue goes on: the next request is served.
TEST(ShellNetwork, AStalledFtpTransferEndsAndTheNextRequestIsServed) {
  // A short limit keeps the test quick. With retries left on, the server would stall the next
  // attempts as well and the waiting time would multiply.
  ScopedEnvironment stall("TOLVANE_TRANSFER_STALL_SECONDS", "2");
  ScopedEnvironment retries("TOLVANE_TRANSFER_RETRIES", "0");
  FtpServer ftp;
  FtpServer::Faults faults;
  faults.stallDataAfter = 100000;
  ASSERT_TRUE(ftp.Start(faults)) << ftp.Error();
  // 8 MiB, far more than the 100,000 bytes after which the server falls silent, so the stall comes
  // in the middle of the data.
  WriteWholeFile(ftp.root() / "frame.dat", std::string(8 << 20, 'f'));
  Station station;
  StartWithFtpDepot(station, ftp);
  std::string local = station.Scratch().string();

  std::int32_t fetch = station.Send(OpFetchFile, {"depot", "/", "frame.dat", local, "frame.dat"});
  // Queued behind the fetch while that one is still running or waiting. Requests are served in
  // order, so an answer to this one proves that the stalled fetch has ended.
  std::int32_t noop = station.Send(OpNoOp);
  std::optional<CMessage> served = station.TakeReply(noop, std::chrono::seconds(30));
  ASSERT_TRUE(served.has_value()) << station.Output();
  const std::string serial = std::to_string(fetch);
  EXPECT_GE(station.WaitForLine("FTP stalled: no byte moved for 2 s receiving the data of RETR  "
                                "Serial=" +
                                serial),
            0)
      << station.Output();
  EXPECT_GE(station.WaitForLine("Error 28 fetching file \\\\depot\\/\\frame.dat as " + local +
                                "/frame.dat  Serial=" + serial),
            0);
  // A download that failed part way must not leave a file under its final name, where it would
  // look complete.
  EXPECT_FALSE(fs::exists(station.Scratch() / "frame.dat"));
}

// SIGTERM while an ftp download hangs on a stalled data connection ends
// Tolvane within 2 s with status 0; the request is logged as interrupted,
// the log is closed and nothing stands under the final name.
TEST(ShellNetwork, SigtermDuringAStalledFtpTransferEndsTolvaneAtOnce) {
  // The stall limit is far above the 2 s allowed for the end, so it cannot be what ends the
  // transfer; the signal has to do it.
  ScopedEnvironment stall("TOLVANE_TRANSFER_STALL_SECONDS", "60");
  ScopedEnvironment retries("TOLVANE_TRANSFER_RETRIES", "0");
  FtpServer ftp;
  FtpServer::Faults faults;
  faults.stallDataAfter = 100000;
  ASSERT_TRUE(ftp.Start(faults)) << ftp.Error();
  WriteWholeFile(ftp.root() / "frame.dat", std::string(8 << 20, 'f'));
  Station station;
  StartWithFtpDepot(station, ftp);
  const std::string local = station.Scratch().string();

  const std::int32_t fetch =
      station.Send(OpFetchFile, {"depot", "/", "frame.dat", local, "frame.dat"});
  ASSERT_TRUE(station.TakeReply(fetch, std::chrono::seconds(30)).has_value());  // the ack
  // The acknowledgement alone does not show that the transfer has begun. Waiting for RETR in the
  // server's log, and then half a second more, lets the data flow and stall, so the signal arrives
  // during the hang and not during the login.
  ASSERT_TRUE(ftp.WaitForLog("RETR", 20000)) << ftp.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Station::Ended ended = station.StopWithSigterm();
  std::printf("ended %.3f s after SIGTERM\n", ended.seconds);
  EXPECT_EQ(ended.status, 0);
  EXPECT_LT(ended.seconds, 2.0);
  // The acknowledgement was taken above, so a further answer with this serial would be the reply.
  // An interrupted request gives none, and the coordinator can tell that it was not finished.
  EXPECT_FALSE(station.TakeReply(fetch, std::chrono::milliseconds(100)).has_value());

  ASSERT_EQ(station.LogFiles().size(), 1u);
  EXPECT_TRUE(station.LoggedInterruptedAndClosed("FetchFile", fetch)) << station.Output();
  EXPECT_FALSE(fs::exists(station.Scratch() / "frame.dat"));
  // The partial file and its journal entry stay for the coordinator's resend.
  std::size_t partials = 0;
  for (const auto& entry : fs::directory_iterator(station.Scratch()))
    partials += entry.path().filename().string().starts_with(".tolvane-partial-");
  EXPECT_EQ(partials, 1u);
  const std::string journal = ReadWholeFile(station.Folder() / "tolvane-resume.journal");
  // The journal fields are separated by tabs: direction, node, local path, remote path. Remote
  // directory "/" and name "frame.dat" are joined to "/frame.dat", without a doubled slash.
  EXPECT_NE(journal.find("down\tdepot\t" + local + "/frame.dat\t/frame.dat\t"), std::string::npos)
      << journal;
}

// A data connection reset mid-file: the request goes on where the data
// ends, one line per retry, and the file arrives whole.
TEST(ShellNetwork, AnFtpTransferCutMidFileGoesOnWhereTheDataEnds) {
  FtpServer ftp;
  FtpServer::Faults faults;
  faults.cutDataAfter = 1 << 20;
  ASSERT_TRUE(ftp.Start(faults)) << ftp.Error();
  Station station;
  StartWithFtpDepot(station, ftp);
  std::string local = station.Scratch().string();
  // 3,144,728 bytes against a cut after 1,048,576 per connection. The first stops at 1,048,576,
  // the second at 2,097,152, and the third has 1,047,576 left, which is under the cut, so it
  // finishes. That makes two retries, within the three allowed.
  const std::string bytes(3 * (1 << 20) - 1000, 'u');
  WriteWholeFile(station.Scratch() / "frame.dat", bytes);

  CMessage reply = station.Call(OpSendFile, {local, "frame.dat", "depot", "/", "frame.dat"});
  EXPECT_EQ(reply.result, 0);
  const std::string serial = Serial(reply);
  EXPECT_GE(station.WaitForLine("Sent file " + local + "/frame.dat to \\\\depot\\/\\frame.dat  " +
                                "Serial=" + serial),
            0)
      << station.Output();
  EXPECT_EQ(ReadWholeFile(ftp.root() / "frame.dat"), bytes);
  std::vector<std::string> lines = station.LogLines();
  std::vector<std::string> retries;
  for (const std::string& line : lines)
    if (line.starts_with("Retry ")) retries.push_back(line);
  // An assertion, because both entries are indexed below. A third retry would mean that a
  // connection began too early and sent bytes again.
  ASSERT_EQ(retries.size(), 2u) << station.Output();
  EXPECT_TRUE(retries[0].starts_with("Retry 1 of 3 after error "));
  EXPECT_TRUE(retries[0].ends_with(", from byte 1048576  Serial=" + serial)) << retries[0];
  EXPECT_TRUE(retries[1].ends_with(", from byte 2097152  Serial=" + serial)) << retries[1];
}

// Tolvane killed (SIGKILL) half way through an ftp upload and an ftp
// download: the request sent again continues where the data stopped, says
// so, moves only what was missing and arrives byte for byte; nothing is
// left beside the file, and never anything under its final name before.
TEST(ShellNetwork, AnFtpResendAfterAKilledTolvaneMovesOnlyWhatWasMissing) {
  // The long limit keeps the first attempt hanging until it is killed, and without retries Tolvane
  // cannot resume within the same request. The continuation then has to come from what the killed
  // process left on disk.
  ScopedEnvironment stall("TOLVANE_TRANSFER_STALL_SECONDS", "60");
  ScopedEnvironment retries("TOLVANE_TRANSFER_RETRIES", "0");
  constexpr long long kMiB = 1 << 20;
  // Random content, since in a file of equal bytes a part written at the wrong offset would go
  // unnoticed.
  const std::string bytes = RandomBytes(8 * kMiB);
  const long long size = static_cast<long long>(bytes.size());
  struct Case {
    const char* what;
    bool upload;
  } const cases[] = {{"upload", true}, {"download", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FtpServer ftp;
    FtpServer::Faults faults;
    faults.stallDataAfter = 4 * kMiB;  // the first attempt's data only
    faults.faultyTransfers = 1;
    ASSERT_TRUE(ftp.Start(faults)) << ftp.Error();
    Station station;
    StartWithFtpDepot(station, ftp);
    const fs::path local = station.Scratch();
    // A folder of its own for the download, so that partial files are looked for apart from the
    // source of the upload.
    const fs::path back = local / "back";
    fs::create_directories(back);
    if (c.upload)
      WriteWholeFile(local / "up.dat", bytes);
    else
      WriteWholeFile(ftp.root() / "down.dat", bytes);
    const std::vector<std::string> strings =
        c.upload ? std::vector<std::string>{local.string(), "up.dat", "depot", "/", "up.dat"}
                 : std::vector<std::string>{"depot", "/", "down.dat", back.string(), "down.dat"};
    const std::int32_t op = c.upload ? OpSendFile : OpFetchFile;
    // Size of the largest partial file in the download folder, or 0 when there is none. The same
    // function later shows that nothing was left behind.
    auto partialBytes = [&] {
      std::uintmax_t most = 0;
      for (const auto& entry : fs::directory_iterator(back))
        if (entry.path().filename().string().starts_with(".tolvane-partial-"))
          most = std::max(most, fs::file_size(entry.path()));
      return most;
    };
    auto halfWay = [&] {
      if (!c.upload) return partialBytes() >= static_cast<std::uintmax_t>(3 * kMiB);
      std::error_code error;
      return fs::file_size(ftp.root() / "up.dat", error) >= static_cast<std::uintmax_t>(3 * kMiB);
    };

    station.Send(op, strings);
    for (int tries = 0; tries < 300 && !halfWay(); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(halfWay()) << station.Output();
    // A checkpoint of the stalled transfer has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    station.Kill();
    EXPECT_FALSE(fs::exists(back / "down.dat"));
    // The server logs the stalled transfer once its connection is gone.
    ASSERT_TRUE(ftp.WaitForLog("completed=0", 10000)) << ftp.Log();
    const char* command = c.upload ? "APPE" : "RETR";
    // Baseline for the resend, read after the server has logged the broken transfer; otherwise
    // those bytes could be counted as the resend's. An upload may go by STOR or by APPE, so both
    // are added, here and in the second reading.
    const long long before = ftp.BytesMoved(command) + (c.upload ? ftp.BytesMoved("STOR") : 0);

    // Lines from here on belong to the second run, so messages of the killed one cannot satisfy
    // the searches below.
    const std::size_t from = station.LogLines().size();
    station.Start();
    // The same strings under a new serial: the earlier attempt has to be recognised by its node
    // and paths, not by the number of the request.
    const std::int32_t serial = station.Send(op, strings);
    ASSERT_TRUE(station.TakeReply(serial, std::chrono::seconds(30)).has_value());  // the ack
    ASSERT_TRUE(station.TakeReply(serial, std::chrono::seconds(60)).has_value());  // the reply
    const std::string done = c.upload ? "Sent file " + local.string() + "/up.dat"
                                      : "Fetched file \\\\depot\\/\\down.dat";
    EXPECT_GE(station.WaitForLineStart(done, from), 0) << station.Output();
    const int resuming = station.WaitForLineStart("Resuming at byte ", from);
    ASSERT_GE(resuming, 0) << station.Output();
    const std::string line = station.LogLines()[static_cast<std::size_t>(resuming)];
    EXPECT_TRUE(
        line.ends_with(" of " + std::to_string(size) +
                       ", where an earlier attempt stopped  Serial=" + std::to_string(serial)))
        << line;
    // "Resuming at byte " has 17 characters, so the number begins at index 17, and atoll stops at
    // the blank before "of".
    const long long resumedAt = std::atoll(line.c_str() + 17);
    // The data stalled at 4 MiB. The resume point may lie somewhat before that, but under 2 MiB
    // too much of the finished work would be thrown away.
    EXPECT_GE(resumedAt, 2 * kMiB);
    ASSERT_TRUE(ftp.WaitForLog("completed=1", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last log line
    const long long moved =
        ftp.BytesMoved(command) + (c.upload ? ftp.BytesMoved("STOR") : 0) - before;
    std::printf("%s: resumed at byte %lld, moved %lld of %lld bytes\n", c.what, resumedAt, moved,
                size);
    // The exact balance: resuming at 4,194,304 of 8,388,608 must move 4,194,304 bytes. More would
    // mean data sent twice, less a gap.
    EXPECT_EQ(moved, size - resumedAt);
    // The contents are compared inside EXPECT_TRUE, so a failure does not print two strings of 8
    // MiB.
    if (c.upload)
      EXPECT_TRUE(ReadWholeFile(ftp.root() / "up.dat") == bytes);
    else
      EXPECT_TRUE(ReadWholeFile(back / "down.dat") == bytes);
    EXPECT_EQ(partialBytes(), 0u);
    station.Kill();
  }
}

}  // namespace
}  // namespace tolvane::test

namespace tolvane::test {
namespace {

// A mail server that offers only implicit TLS, named "smtps://host:port" in
// the control file: the node is the mail node (listing, Identify) and
// Email_Send carries the mail to it.
TEST(ShellNetwork, EmailThroughAnImplicitTlsMailNode) {
  SmtpServer smtp;
  SmtpServer::Options options;
  // With implicit TLS the connection is encrypted from its first byte, with no plain greeting and
  // no STARTTLS, so a client that opens in plain text gets nowhere.
  options.tls = SmtpTls::Implicit;
  ASSERT_TRUE(smtp.Start(options)) << smtp.Error();
  // Makes sure the control file really gets the smtps scheme; with another one the test could pass
  // without touching implicit TLS.
  ASSERT_TRUE(smtp.Url().starts_with("smtps://"));
  ScopedEnvironment ca("TOLVANE_MAIL_CA_FILE", smtp.caFile().string());
  Station station;
  station.WriteControl({NetworkLine("archive", "sftp:127.0.0.1:1"),
                        NetworkLine("mail", smtp.Url(), smtp.user(), smtp.password(),
                                    "ops@example.test", "station@example.test")});
  station.CreateArea();
  station.StartAndWaitReady();
  // The listing counts from 0, so the second entry of the control file is number 1. The node must
  // appear as SMTP although its address begins with "smtps".
  EXPECT_GE(station.WaitForLine(" 1  Name = \"mail\"  Protocol = SMTP"), 0) << station.Output();
  EXPECT_GE(station.WaitForLine("SMTP server is \"mail\""), 0);

  CMessage identify = station.Call(OpIdentify);
  // Argument 4 of the Identify reply is the list number of the mail node, the same 1 as in the
  // listing above.
  EXPECT_EQ(identify.ArgInt(4), 1);

  CMessage reply = station.Call(OpEmailSend, {"", "", "", "Over implicit TLS", "one line"}, 1);
  EXPECT_EQ(reply.result, 0);
  EXPECT_GE(station.WaitForLine("Email result=0"), 0) << station.Output() << station.Errors();
  std::vector<ReceivedMail> mails = smtp.Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"ops@example.test"});
  EXPECT_NE(mails[0].data.find("Subject: Over implicit TLS"), std::string::npos);
}

// A mail server that stops answering: the mail fails with 28 after the
// stall limit, a line says where, and the next request is served.
TEST(ShellNetwork, AStalledMailServerGives28AndTheNextRequestIsServed) {
  SmtpServer smtp;
  SmtpServer::Options options;
  // The server goes silent at the DATA command, after the connection and the login have worked, so
  // Tolvane is left waiting for a reply.
  options.stallOn = "DATA";
  ASSERT_TRUE(smtp.Start(options)) << smtp.Error();
  ScopedEnvironment ca("TOLVANE_MAIL_CA_FILE", smtp.caFile().string());
  ScopedEnvironment stall("TOLVANE_TRANSFER_STALL_SECONDS", "2");
  Station station;
  station.WriteControl({NetworkLine("mail", smtp.Url(), smtp.user(), smtp.password(),
                                    "ops@example.test", "station@example.test")});
  station.CreateArea();
  station.StartAndWaitReady();
  std::int32_t mail = station.Send(OpEmailSend, {"", "", "", "Stuck", "one line"}, 1);
  std::int32_t noop = station.Send(OpNoOp);
  // The NoOp stands behind the mail in the queue, so its answer shows that the stuck mail was
  // given up. The 30 s leave ample room above the stall limit of 2 s.
  ASSERT_TRUE(station.TakeReply(noop, std::chrono::seconds(30)).has_value()) << station.Output();
  EXPECT_GE(station.WaitForLine("Mail stalled: no byte moved for 2 s waiting for the reply to "
                                "DATA  Serial=" +
                                std::to_string(mail)),
            0)
      << station.Output();
  // The same code 28 that a stalled FTP transfer ends with, here in the line that reports the
  // outcome of a mail.
  EXPECT_GE(station.WaitForLine("Email result=28"), 0);
}

}  // namespace
}  // namespace tolvane::test
