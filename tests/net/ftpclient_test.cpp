// FtpClient in active mode against pyftpdlib on 127.0.0.1.
#include "net/ftpclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "nettestutil.h"
#include "testservers.h"
#include "testsupport.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

// Runs FtpClient against a live local server and judges each operation from both ends: the
// client's return code and error text on one side, the server's files and command log on the
// other. The fixture gives each test its own server with a small tree under root, and a client
// that is not yet open, so a test that needs a connection calls Open() first. Results are libcurl
// codes, with 0 for success. The size-check test stands outside the fixture because it must start
// its server with faults.
class FtpClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override {
    ASSERT_TRUE(server.Start()) << server.Error();
    root = server.root();
    // The space and the '#' are deliberate: unescaped in a URL, a '#' would start the fragment and
    // cut the path short.
    fs::create_directories(root / "sub dir" / "deeper");
    fs::create_directories(root / "#hash");
    WriteWholeFile(root / "a.txt", "alpha");
    WriteWholeFile(root / "b c.txt", "bravo charlie");
    WriteWholeFile(root / "sub dir" / "inner.bin", "inner");
  }
  // Hands the code back instead of asserting, so each test chooses how to report it and
  // TraceHidesThePassword can end its capture first.
  int Open() { return client.Open(server.ServerText(), server.user(), server.password()); }

  // Members are destroyed in reverse order, so the client goes before the local folder and the
  // server it talks to. Keep the server first.
  FtpServer server;
  fs::path root;
  TempDir local;
  FtpClient client;
};

// Puts directories in brackets and sorts, so expected lists do not depend on the server's order.
// '[' sorts before lower-case letters, which is why directories lead: "[sub dir]" comes before
// "a.txt".
std::vector<std::string> Names(const std::vector<FtpEntry>& entries) {
  std::vector<std::string> names;
  for (const FtpEntry& e : entries)
    names.push_back((e.isDirectory ? "[" : "") + e.name + (e.isDirectory ? "]" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FtpClientTest, OpensInActiveModeAndKeepsOneConnection) {
  ASSERT_EQ(Open(), 0) << client.ErrorText();
  EXPECT_TRUE(client.IsOpen());
  std::vector<FtpEntry> entries;
  ASSERT_EQ(client.List("/*", entries), 0) << client.ErrorText();
  ASSERT_EQ(client.ChangeDirectory("sub dir"), 0) << client.ErrorText();
  ASSERT_EQ(client.GetFile("inner.bin", (local / "inner.bin").string()), 0) << client.ErrorText();
  ASSERT_EQ(client.PutFile((local / "inner.bin").string(), "copy.bin"), 0) << client.ErrorText();
  client.Close();
  EXPECT_FALSE(client.IsOpen());
  // The server logs on its own time, so the copy of the log is taken only after QUIT has shown up
  // in it.
  ASSERT_TRUE(server.WaitForLog("QUIT", 5000)) << server.Log();
  std::string log = server.Log();
  // One USER means one login, so the listing, the directory change and both transfers shared a
  // control connection.
  EXPECT_EQ(CountOf(log, "<- USER"), 1u) << log;
  // In active mode the client names an address with EPRT or PORT and the server connects back.
  // Either will do, but the passive commands must not appear.
  EXPECT_TRUE(log.find("<- EPRT") != std::string::npos || log.find("<- PORT") != std::string::npos)
      << log;
  EXPECT_EQ(log.find("<- PASV"), std::string::npos);
  EXPECT_EQ(log.find("<- EPSV"), std::string::npos);
  EXPECT_EQ(log.find(server.password()), std::string::npos);
}

TEST_F(FtpClientTest, RefusedLoginGivesTheServersResponse) {
  // 67 is CURLE_LOGIN_DENIED.
  EXPECT_EQ(client.Open(server.ServerText(), server.user(), "wrong"), 67);
  EXPECT_FALSE(client.IsOpen());
  EXPECT_TRUE(client.LastErrorIsServerRefusal());
  // rfind with position 0 can match only at the start, so this is a prefix test; 530 is the FTP
  // reply for a login that failed.
  EXPECT_EQ(client.LastResponse().rfind("530", 0), 0u) << client.LastResponse();
  EXPECT_NE(client.ErrorText().find("530"), std::string::npos) << client.ErrorText();
  EXPECT_EQ(client.LastError(), 67);
}

TEST_F(FtpClientTest, NoServerAndBadServerText) {
  const std::string closed = "127.0.0.1:" + std::to_string(FreeTcpPort());
  EXPECT_EQ(client.Open(closed, "u", "p"), 7);  // CURLE_COULDNT_CONNECT
  EXPECT_FALSE(client.IsOpen());
  // Open failed, but no server answered, so it must not count as a refusal.
  EXPECT_FALSE(client.LastErrorIsServerRefusal());
  EXPECT_FALSE(client.ErrorText().empty());
  // 3 is CURLE_URL_MALFORMAT: a slash in the server text would begin the path of a URL, so it is
  // not accepted as part of a host.
  EXPECT_EQ(client.Open("host/evil", "u", "p"), 3);
  std::vector<FtpEntry> entries;
  // With no open connection the requests must fail; which code they give is left open.
  EXPECT_NE(client.List("/*", entries), 0);
  EXPECT_NE(client.GetFile("a.txt", (local / "a.txt").string()), 0);
}

TEST_F(FtpClientTest, ChangeDirectoryFollowsTheServer) {
  ASSERT_EQ(Open(), 0) << client.ErrorText();
  ASSERT_EQ(client.ChangeDirectory("sub dir"), 0) << client.ErrorText();
  EXPECT_EQ(client.CurrentDirectory(), "sub dir");
  ASSERT_EQ(client.ChangeDirectory("deeper"), 0) << client.ErrorText();
  // A relative name is joined to the current directory, while an absolute one, as in the next
  // step, replaces it whole.
  EXPECT_EQ(client.CurrentDirectory(), "sub dir/deeper");
  ASSERT_EQ(client.ChangeDirectory("/#hash"), 0) << client.ErrorText();
  EXPECT_EQ(client.CurrentDirectory(), "/#hash");

  EXPECT_EQ(client.ChangeDirectory("/missing"), 9);  // CURLE_REMOTE_ACCESS_DENIED
  EXPECT_EQ(client.LastError(), 9);
  EXPECT_TRUE(client.LastErrorIsServerRefusal());
  EXPECT_EQ(client.LastResponse().rfind("550", 0), 0u) << client.LastResponse();
  char buffer[256];
  client.LastResponse(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), client.LastResponse());
  // Four bytes hold "550" and the terminating zero, so a longer reply must be cut to fit.
  char tiny[4];
  client.LastResponse(tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "550");
  // A refused change leaves the recorded directory as it was.
  EXPECT_EQ(client.CurrentDirectory(), "/#hash");
  // The connection is still usable after the refusal.
  ASSERT_EQ(client.GetFile("/a.txt", (local / "a.txt").string()), 0) << client.ErrorText();
  EXPECT_EQ(ReadWholeFile(local / "a.txt"), "alpha");
}

TEST_F(FtpClientTest, ListGivesNamesAndTheDirectoryFlag) {
  ASSERT_EQ(Open(), 0) << client.ErrorText();
  std::vector<FtpEntry> entries;
  ASSERT_EQ(client.List("/*", entries), 0) << client.ErrorText();
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"[#hash]", "[sub dir]", "a.txt", "b c.txt"}));
  // The same vector serves every call, so List must replace its contents: appending would give six
  // names here, not two.
  ASSERT_EQ(client.List("*.txt", entries), 0);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"a.txt", "b c.txt"}));
  ASSERT_EQ(client.List("sub dir/*", entries), 0);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"[deeper]", "inner.bin"}));
  // Read fresh: a file that appears on the server shows at once.
  WriteWholeFile(root / "new.txt", "n");
  ASSERT_EQ(client.List("/*", entries), 0);
  // The four entries made in SetUp plus new.txt.
  EXPECT_EQ(Names(entries).size(), 5u);
  EXPECT_EQ(client.List("/missing/*", entries), 9);
  // The five entries of the last good listing must be gone, so a caller cannot take them for the
  // missing folder's.
  EXPECT_TRUE(entries.empty());
}

TEST_F(FtpClientTest, GetAndPutAreBinary) {
  // 3 MiB and one byte, plus the 16 bytes added below, gives an odd length that fills no
  // power-of-two buffer evenly. The fixed seed makes the content the same on each run.
  std::string bytes = RandomBytes(3 * 1024 * 1024 + 1);
  bytes += "line\r\nline\nline\r";  // no line-end conversion either way
  WriteWholeFile(local / "up.bin", bytes);
  ASSERT_EQ(Open(), 0) << client.ErrorText();
  ASSERT_EQ(client.ChangeDirectory("sub dir"), 0);
  ASSERT_EQ(client.PutFile((local / "up.bin").string(), "up #1.bin"), 0) << client.ErrorText();
  EXPECT_EQ(ReadWholeFile(root / "sub dir" / "up #1.bin"), bytes);

  WriteWholeFile(local / "down.bin", "an older file that is overwritten");
  ASSERT_EQ(client.GetFile("up #1.bin", (local / "down.bin").string()), 0) << client.ErrorText();
  EXPECT_EQ(ReadWholeFile(local / "down.bin"), bytes);

  WriteWholeFile(root / "empty", "");
  // The path is absolute because the current directory is still "sub dir". A download of no bytes
  // must still create the local file.
  ASSERT_EQ(client.GetFile("/empty", (local / "empty").string()), 0) << client.ErrorText();
  EXPECT_EQ(fs::file_size(local / "empty"), 0u);
}

TEST_F(FtpClientTest, FailedTransfersLeaveLocalFilesAlone) {
  ASSERT_EQ(Open(), 0) << client.ErrorText();
  WriteWholeFile(local / "keep.txt", "keep me");
  // 78 is CURLE_REMOTE_FILE_NOT_FOUND. The target already exists, so the checks below show that a
  // failed fetch neither truncates it nor leaves another file beside it.
  EXPECT_EQ(client.GetFile("absent.txt", (local / "keep.txt").string()), 78);
  EXPECT_TRUE(client.LastErrorIsServerRefusal());
  EXPECT_EQ(client.LastResponse().rfind("550", 0), 0u) << client.LastResponse();
  EXPECT_EQ(ReadWholeFile(local / "keep.txt"), "keep me");
  EXPECT_EQ(FolderNames(local.path()), std::vector<std::string>{"keep.txt"});

  // 23 is CURLE_WRITE_ERROR: the remote file is there but the local folder is not. The refusal
  // flag was true after the last request and must be false again.
  EXPECT_EQ(client.GetFile("a.txt", (local / "no dir" / "a.txt").string()), 23);
  EXPECT_FALSE(client.LastErrorIsServerRefusal());
  // 26 is CURLE_READ_ERROR. The source cannot be read, so not even an empty file may appear on the
  // server.
  EXPECT_EQ(client.PutFile((local / "missing.txt").string(), "x.txt"), 26);
  EXPECT_FALSE(fs::exists(root / "x.txt"));
  EXPECT_NE(client.PutFile((local / "keep.txt").string(), "/missing/x.txt"), 0);
  EXPECT_TRUE(client.LastErrorIsServerRefusal());
}

// A server that cuts transfers and still reports success: the size check
// makes them fail, and a short download never replaces the local file.
// (One attempt each: a short download is tried again like a cut one.)
TEST(FtpSizeCheck, ShortUploadsAndDownloadsFail) {
  ScopedEnvironment oneAttempt("TOLVANE_TRANSFER_RETRIES", "0");
  FtpServer server;
  FtpServer::Faults faults;
  // Both cuts fall at 1000 bytes, so the 5000-byte files fail and the 700-byte ones pass whole.
  faults.keepUploadBytes = 1000;
  faults.sendDownloadBytes = 1000;
  ASSERT_TRUE(server.Start(faults)) << server.Error();
  TempDir local;
  FtpClient client;
  ASSERT_EQ(client.Open(server.ServerText(), server.user(), server.password()), 0);
  WriteWholeFile(local / "big.bin", RandomBytes(5000));
  WriteWholeFile(local / "small.bin", RandomBytes(700));
  // Seed 3 makes the server's files differ from the local ones of the same name, so the final
  // comparison can only match bytes that came from the server.
  WriteWholeFile(server.root() / "big.bin", RandomBytes(5000, 3));
  WriteWholeFile(server.root() / "small.bin", RandomBytes(700, 3));
  WriteWholeFile(local / "kept.bin", "an older file");

  // 18 is CURLE_PARTIAL_FILE, here for an upload of which the server kept 1000 of 5000 bytes.
  EXPECT_EQ(client.PutFile((local / "big.bin").string(), "up.bin"), 18);
  const std::string sent =
      "Size check failed after sending: the local file has 5000 bytes, the server's copy 1000";
  EXPECT_EQ(client.SizeCheckLine(), sent);
  EXPECT_EQ(client.ErrorText(), sent);
  EXPECT_EQ(client.LastError(), 18);

  EXPECT_EQ(client.GetFile("big.bin", (local / "kept.bin").string()), 18);
  EXPECT_EQ(client.SizeCheckLine(),
            "Size check failed after fetching: 1000 bytes received, the server stated 5000");
  EXPECT_EQ(ReadWholeFile(local / "kept.bin"), "an older file");
  // The exact list also shows that the short download left no partial file behind.
  EXPECT_EQ(FolderNames(local.path()),
            (std::vector<std::string>{"big.bin", "kept.bin", "small.bin"}));

  // What fits the server's cut goes through, and leaves no line behind.
  EXPECT_EQ(client.PutFile((local / "small.bin").string(), "small up.bin"), 0);
  EXPECT_EQ(client.SizeCheckLine(), "");
  EXPECT_EQ(client.LastError(), 0);
  EXPECT_EQ(client.GetFile("small.bin", (local / "kept.bin").string()), 0);
  // The same target that survived the failed download is replaced by the good one.
  EXPECT_EQ(ReadWholeFile(local / "kept.bin"), RandomBytes(700, 3));
}

TEST_F(FtpClientTest, LocalFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(Open(), 0) << client.ErrorText();
  // Opening a pipe for reading blocks until a writer comes, and /dev/zero never ends, so a put
  // that simply opened and read its source would hang on either.
  Fifo fifo(local / "pipe");
  fs::create_symlink("/dev/zero", local / "zero");
  for (const char* name : {"pipe", "zero"}) {
    SCOPED_TRACE(name);
    int result = 0;
    EXPECT_TRUE(EndsWithin(
        5000, [&] { result = client.PutFile((local / name).string(), "x.txt"); },
        [&] { fifo.Release(); }));
    EXPECT_EQ(result, 26);
    EXPECT_EQ(client.ErrorText(),
              "The local file \"" + (local / name).string() + "\" cannot be read");
  }
  EXPECT_FALSE(fs::exists(root / "x.txt"));
}

TEST_F(FtpClientTest, DownloadRemovesTheTemporariesOfADeadTolvaneAndNothingElse) {
  ASSERT_EQ(Open(), 0) << client.ErrorText();
  // Laid before the download, because GetFile itself is expected to do the clearing.
  LaidTemporaries laid = LayTemporaries(local.path());
  ASSERT_EQ(client.GetFile("a.txt", (local / "a.txt").string()), 0) << client.ErrorText();
  EXPECT_EQ(ReadWholeFile(local / "a.txt"), "alpha");
  EXPECT_EQ(laid.Wrong(local.path()), "");
  // What was to be kept, plus the downloaded a.txt.
  EXPECT_EQ(FolderNames(local.path()).size(), laid.kept.size() + 1);
}

TEST_F(FtpClientTest, LineBreaksInNamesCannotAddCommands) {
  ASSERT_EQ(Open(), 0) << client.ErrorText();
  WriteWholeFile(local / "x", "x");
  // CR LF ends a command on the control connection, so a name passed through as it is would make
  // "DELE a.txt" a command of its own. The login directory holds a.txt, so that command would hit
  // a real file.
  EXPECT_NE(client.GetFile("x\r\nDELE a.txt", (local / "x").string()), 0);
  EXPECT_NE(client.ChangeDirectory("sub dir\r\nDELE a.txt"), 0);
  EXPECT_NE(client.PutFile((local / "x").string(), "y\nDELE a.txt"), 0);
  EXPECT_EQ(client.LastError(), 3);  // libcurl refuses control characters in URL paths
  EXPECT_TRUE(fs::exists(root / "a.txt"));
  // The file alone would not prove it, since a DELE could arrive and be refused; the log shows
  // that none arrived.
  EXPECT_EQ(server.Log().find("DELE"), std::string::npos);
  // The user name is sent while opening, so this case needs a client that has not logged in yet.
  FtpClient other;
  EXPECT_NE(other.Open(server.ServerText(), server.user() + "\r\nDELE a.txt", server.password()),
            0);
  EXPECT_TRUE(fs::exists(root / "a.txt"));
}

TEST_F(FtpClientTest, TraceHidesThePassword) {
  // PASS is sent during login, so the capture must start before Open. It ends before the first
  // ASSERT, which would otherwise leave the test with stderr still captured.
  testing::internal::CaptureStderr();
  int result = Open();
  std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(result, 0);
  // The masked line proves that the trace was written; without it, the next check would pass on
  // empty output.
  EXPECT_NE(errors.find("> PASS ****"), std::string::npos) << errors;
  EXPECT_EQ(errors.find(server.password()), std::string::npos);
}

}  // namespace
}  // namespace tolvane::test
