// SftpSendFile and SftpFetchFile against OpenSSH's sshd on 127.0.0.1.
#include "net/sftp.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>

#include "nettestutil.h"
#include "testservers.h"
#include "testsupport.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

// Drives SftpSendFile and SftpFetchFile through real transfers and checks the result codes, the
// bytes, the folder listings and what appears on the standard streams. GoogleTest builds a new
// fixture for each test, so server, local folder and remote folder start fresh. SetUp must start
// the server first, because the known-hosts file and the remote folder come from it. Send and
// Fetch then supply that server's address and login; tests that vary those, pass null or want the
// size line call the functions directly. The known-hosts setting lives in the process environment,
// so TearDown has to clear it.
class SftpTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp at once, and GoogleTest then skips the test body but still
  // runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(server.Start()) << server.Error();
    // The last argument 1 replaces a value already in the environment, so a setting of the
    // machine's own cannot decide a test. setenv copies the text, so the path need not outlive the
    // call.
    setenv("TOLVANE_KNOWN_HOSTS", server.knownHostsFile().c_str(), 1);
    remote = server.MakeHomeFolder("in");
  }
  // Also drops the value that the host-key test puts in place of the one from SetUp.
  void TearDown() override { unsetenv("TOLVANE_KNOWN_HOSTS"); }

  // The source pair comes first and the destination pair second, so the order of local and remote
  // is the reverse of Fetch's. All four are strings, and swapping them still compiles.
  int Send(const std::string& localDir, const std::string& localFile, const std::string& remoteDir,
           const std::string& remoteFile) {
    return SftpSendFile(server.ServerText().c_str(), server.user().c_str(),
                        server.password().c_str(), localDir.c_str(), localFile.c_str(),
                        remoteDir.c_str(), remoteFile.c_str());
  }
  int Fetch(const std::string& remoteDir, const std::string& remoteFile,
            const std::string& localDir, const std::string& localFile) {
    return SftpFetchFile(server.ServerText().c_str(), server.user().c_str(),
                         server.password().c_str(), remoteDir.c_str(), remoteFile.c_str(),
                         localDir.c_str(), localFile.c_str());
  }
  // The remote folder as the URL names it: absolute, from the server's root.
  std::string RemoteDir() const { return remote.string(); }
  // Searches sshd's log, so a false answer has weight only if sshd writes this phrase at the log
  // level in use. The host-key test expects true from the same search and thereby backs the tests
  // that expect false.
  bool ServerSawConnection() const {
    return server.Log().find("Connection from") != std::string::npos;
  }
  // The phrase is part of sshd's lines for accepted and for failed passwords alike, so it tells of
  // an attempt, not of a successful login.
  bool ServerSawPassword() const { return server.Log().find("password for") != std::string::npos; }

  SshServer server;
  TempDir local;
  // The folder "in" below the account's home. Tests read and write it directly through the file
  // system, which checks the server's side independently of SFTP.
  fs::path remote;
};

struct TransferCase {
  const char* name;
  std::size_t size;
};

TEST_F(SftpTest, UploadAndDownloadKeepEveryByte) {
  // The big size is 5242883 bytes: 160 blocks of 32768 and 3 bytes more, so a lost tail would
  // show. The odd names hold characters with a meaning in URLs: "%41" would turn into "A" if it
  // were decoded, and "#" or "?" would cut the name short.
  const TransferCase cases[] = {
      {"small.txt", 37},       {"empty.dat", 0},    {"big.bin", 5 * 1024 * 1024 + 3},
      {"with blank.txt", 100}, {"hash#1.txt", 100}, {"odd %41?&=;.txt", 10},
  };
  // Downloads go to a folder of their own, so they neither overwrite the uploaded originals nor
  // mix with them in the count at the end.
  fs::create_directories(local / "back");
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = RandomBytes(c.size);
    WriteWholeFile(local / c.name, bytes);
    ASSERT_EQ(Send(local.str(), c.name, RemoteDir(), c.name), 0);
    ASSERT_TRUE(fs::exists(remote / c.name));
    EXPECT_EQ(ReadWholeFile(remote / c.name), bytes);

    ASSERT_EQ(Fetch(RemoteDir(), c.name, (local / "back").string(), c.name), 0);
    ASSERT_TRUE(fs::exists(local / "back" / c.name));
    EXPECT_EQ(ReadWholeFile(local / "back" / c.name), bytes);
  }
  // Nothing but the fetched files is left beside them.
  EXPECT_EQ(FolderNames(local / "back").size(), std::size(cases));
}

// A transfer that ends without an error can still leave a short file: the
// remote size is checked after an upload, the stated size after a download.
TEST_F(SftpTest, ShortTransfersFailWithTheirSizeLine) {
  // A disk of 64 KiB in the remote folder, unmounted at the end.
  fs::path small = server.MakeHomeFolder("in/small");
  // Mounting needs root's rights. The mode lets the login's account write there, whoever owns the
  // mount. If the mount fails, the test ends before the guard below exists, so nothing is
  // unmounted that was not mounted.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0777"), 0);
  // The destructor also runs when a later ASSERT returns early, and before the fixture's members
  // are destroyed, so the disk is gone by the time the server object goes.
  struct Unmount {
    fs::path folder;
    ~Unmount() { umount(folder.c_str()); }
  } unmount{small};
  // A remote name that the server throws away as it writes.
  fs::create_symlink("/dev/null", remote / "void.bin");
  // 200000 bytes are well over the 65536 that the small disk holds, so that upload cannot fit.
  WriteWholeFile(local / "up.bin", RandomBytes(200000));

  struct Case {
    const char* what;
    std::string remoteDir, remoteFile;
    int expected;
    std::string line;
  } const cases[] = {
      {"the server keeps nothing", RemoteDir(), "void.bin", 18,
       "Size check failed after sending: the local file has 200000 bytes, the server's copy 0"},
      // sshd tells a full disk itself.
      {"the remote disk fills", small.string(), "up.bin", 79, ""},
      {"a whole upload", RemoteDir(), "whole.bin", 0, ""},
  };
  for (const Case& c : cases) {
    // The starting text proves that the call sets the line itself: a case that expects "" would
    // fail if the call left the string alone.
    std::string line = "not touched";
    EXPECT_EQ(SftpSendFile(server.ServerText().c_str(), server.user().c_str(),
                           server.password().c_str(), local.str().c_str(), "up.bin",
                           c.remoteDir.c_str(), c.remoteFile.c_str(), &line),
              c.expected)
        << c.what;
    EXPECT_EQ(line, c.line) << c.what;
  }

  // A file of the kernel's states 4096 bytes and holds fewer: nothing short
  // is renamed into place.
  WriteWholeFile(local / "state", "an older file");
  std::string line;
  // The older "state" file makes a wrong rename visible, since its content would change.
  EXPECT_EQ(
      SftpFetchFile(server.ServerText().c_str(), server.user().c_str(), server.password().c_str(),
                    "/sys/kernel", "uevent_seqnum", local.str().c_str(), "state", &line),
      18);
  // rfind with position 0 tests for a prefix. The number of bytes received depends on the kernel's
  // counter, so only the text on both sides of it is compared.
  EXPECT_EQ(line.rfind("Size check failed after fetching: ", 0), 0u) << line;
  EXPECT_NE(line.find(" bytes received, the server stated 4096"), std::string::npos) << line;
  EXPECT_EQ(ReadWholeFile(local / "state"), "an older file");
  EXPECT_EQ(FolderNames(local.path()), (std::vector<std::string>{"state", "up.bin"}));
}

TEST_F(SftpTest, DirectoryNamesWithBlanksAndTheHomeFolder) {
  fs::path odd = server.MakeHomeFolder("a dir/#sub");
  WriteWholeFile(local / "f.txt", "content");
  ASSERT_EQ(Send(local.str(), "f.txt", odd.string(), "f.txt"), 0);
  EXPECT_EQ(ReadWholeFile(odd / "f.txt"), "content");
  // A first segment "~" is the login's home folder.
  ASSERT_EQ(Send(local.str(), "f.txt", "~/in", "home.txt"), 0);
  EXPECT_EQ(ReadWholeFile(remote / "home.txt"), "content");
  // Fetches through "~" the file that was sent by absolute path above, so both spellings must lead
  // to the same folder.
  ASSERT_EQ(Fetch("~/a dir/#sub", "f.txt", local.str(), "g.txt"), 0);
  EXPECT_EQ(ReadWholeFile(local / "g.txt"), "content");
}

TEST_F(SftpTest, LocalDirectoryWithTrailingSlash) {
  WriteWholeFile(local / "t.txt", "trailing");
  ASSERT_EQ(Send(local.str() + "/", "t.txt", RemoteDir(), "t.txt"), 0);
  ASSERT_EQ(Fetch(RemoteDir(), "t.txt", local.str() + "/", "u.txt"), 0);
  EXPECT_EQ(ReadWholeFile(local / "u.txt"), "trailing");
}

TEST_F(SftpTest, BadArgumentsAreRefusedBeforeAnyTraffic) {
  WriteWholeFile(local / "x.txt", "x");
  fs::create_directories(local / "folder");
  // Named copies keep the text alive while the table below holds bare pointers into it;
  // RemoteDir() returns a temporary that would be gone after its own line.
  const std::string s = server.ServerText(), u = server.user(), p = server.password();
  const std::string l = local.str(), r = RemoteDir();
  struct Case {
    const char* what;
    const char* localDir;
    const char* localFile;
    const char* remoteDir;
    const char* remoteFile;
    int expected;
  };
  // Some rows fix the order of the checks. With both sides bad the answer is -1, so the local
  // arguments win; an empty remote folder with a missing local file gives -2, so arguments are
  // judged before the disk is looked at.
  const Case cases[] = {
      {"null local dir", nullptr, "x.txt", r.c_str(), "x.txt", -1},
      {"empty local dir", "", "x.txt", r.c_str(), "x.txt", -1},
      {"null local file", l.c_str(), nullptr, r.c_str(), "x.txt", -1},
      {"empty local file", l.c_str(), "", r.c_str(), "x.txt", -1},
      {"both sides bad", "", "x.txt", "", "x.txt", -1},
      {"null remote dir", l.c_str(), "x.txt", nullptr, "x.txt", -2},
      {"empty remote dir", l.c_str(), "missing.txt", "", "x.txt", -2},
      {"empty remote file", l.c_str(), "x.txt", r.c_str(), "", -2},
      {"missing local file", l.c_str(), "missing.txt", r.c_str(), "x.txt", -3},
      {"local folder", l.c_str(), "folder", r.c_str(), "x.txt", -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SftpSendFile(s.c_str(), u.c_str(), p.c_str(), c.localDir, c.localFile, c.remoteDir,
                           c.remoteFile),
              c.expected)
        << c.what;
  }
  // Longer than the 255 bytes Linux file systems commonly allow for a name, so opening fails for
  // another reason than a missing file, yet the code is the same -3.
  std::string longName(300, 'n');
  EXPECT_EQ(Send(l, longName, r, "x.txt"), -3);
  // For a download the local side is the destination, but -1 still stands for the local arguments
  // and -2 for the remote ones.
  EXPECT_EQ(SftpFetchFile(s.c_str(), u.c_str(), p.c_str(), r.c_str(), "x.txt", nullptr, "x"), -1);
  EXPECT_EQ(SftpFetchFile(s.c_str(), u.c_str(), p.c_str(), r.c_str(), "x.txt", l.c_str(), ""), -1);
  EXPECT_EQ(SftpFetchFile(s.c_str(), u.c_str(), p.c_str(), nullptr, "x.txt", l.c_str(), "x"), -2);
  EXPECT_EQ(SftpFetchFile(s.c_str(), u.c_str(), p.c_str(), r.c_str(), "", l.c_str(), "x"), -2);
  EXPECT_FALSE(ServerSawConnection()) << server.Log();
}

TEST_F(SftpTest, LocalFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  // Opening a pipe for reading normally blocks until a writer comes, and /dev/zero never reaches
  // an end. A plain open and read would hang on either.
  Fifo fifo(local / "pipe");
  fs::create_symlink("/dev/zero", local / "zero");
  for (const char* name : {"pipe", "zero"}) {
    SCOPED_TRACE(name);
    int result = 0;
    // The time limit turns a hang into a failure, and the second callback releases the pipe so
    // that a blocked call can be let go.
    EXPECT_TRUE(EndsWithin(
        5000, [&] { result = Send(local.str(), name, RemoteDir(), "x.txt"); },
        [&] { fifo.Release(); }));
    EXPECT_EQ(result, -3);
  }
  EXPECT_FALSE(ServerSawConnection()) << server.Log();
  EXPECT_FALSE(fs::exists(remote / "x.txt"));
}

TEST_F(SftpTest, DownloadRemovesTheTemporariesOfADeadTolvaneAndNothingElse) {
  WriteWholeFile(remote / "r.txt", "remote");
  LaidTemporaries laid = LayTemporaries(local.path());
  ASSERT_EQ(Fetch(RemoteDir(), "r.txt", local.str(), "r.txt"), 0);
  EXPECT_EQ(ReadWholeFile(local / "r.txt"), "remote");
  EXPECT_EQ(laid.Wrong(local.path()), "");
  // The extra one is the fetched r.txt; a leftover temporary of this download would raise the
  // count.
  EXPECT_EQ(FolderNames(local.path()).size(), laid.kept.size() + 1);
}

TEST_F(SftpTest, DownloadIntoMissingDirectoryLeavesNothing) {
  WriteWholeFile(remote / "r.txt", "remote");
  testing::internal::CaptureStderr();
  // 23 is libcurl's code for a write error. The remote file exists, so the missing local folder is
  // the sole cause.
  EXPECT_EQ(Fetch(RemoteDir(), "r.txt", (local / "nowhere").string(), "r.txt"), 23);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("curl told us 23\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(local / "nowhere"));
  EXPECT_TRUE(FolderNames(local.path()).empty());
}

TEST_F(SftpTest, FailedDownloadKeepsTheExistingFile) {
  WriteWholeFile(local / "keep.txt", "old content");
  testing::internal::CaptureStderr();
  int result = Fetch(RemoteDir(), "absent.txt", local.str(), "keep.txt");
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 78);  // CURLE_REMOTE_FILE_NOT_FOUND
  EXPECT_NE(errors.find("curl told us 78\n"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(local / "keep.txt"), "old content");
  EXPECT_EQ(FolderNames(local.path()), std::vector<std::string>{"keep.txt"});
}

TEST_F(SftpTest, EmptyRemoteFileGivesEmptyLocalFile) {
  WriteWholeFile(remote / "zero", "");
  // Old content makes the difference visible between a file replaced by an empty one and a file
  // left alone.
  WriteWholeFile(local / "zero", "previous");
  ASSERT_EQ(Fetch(RemoteDir(), "zero", local.str(), "zero"), 0);
  EXPECT_EQ(fs::file_size(local / "zero"), 0u);
}

TEST_F(SftpTest, UnknownOrChangedHostKeyIsRefusedBeforeAuthentication) {
  WriteWholeFile(local / "x.txt", "x");
  WriteWholeFile(remote / "y.txt", "y");
  fs::path empty = local / "empty_known_hosts";
  WriteWholeFile(empty, "");
  fs::path other = local / "other_known_hosts";
  ASSERT_TRUE(server.WriteKnownHostsWithOtherKey(other));
  for (const fs::path& knownHosts : {empty, other, local / "missing_known_hosts"}) {
    SCOPED_TRACE(knownHosts.filename().string());
    // Replaces the setting from SetUp while the same server keeps running, so the station's view
    // of the host key is what changes.
    setenv("TOLVANE_KNOWN_HOSTS", knownHosts.c_str(), 1);
    EXPECT_EQ(Send(local.str(), "x.txt", RemoteDir(), "x.txt"), 60);
    EXPECT_EQ(Fetch(RemoteDir(), "y.txt", local.str(), "y.txt"), 60);
  }
  // The host key arrives only over a connection. Without this check, the missing password line
  // below could simply mean that the server was never reached.
  EXPECT_TRUE(ServerSawConnection());
  EXPECT_FALSE(ServerSawPassword()) << server.Log();
  EXPECT_FALSE(fs::exists(remote / "x.txt"));
  EXPECT_FALSE(fs::exists(local / "y.txt"));
}

TEST_F(SftpTest, WrongPasswordIsRefused) {
  WriteWholeFile(local / "x.txt", "x");
  const std::string wrong = server.password() + "nope";
  EXPECT_EQ(SftpSendFile(server.ServerText().c_str(), server.user().c_str(), wrong.c_str(),
                         local.str().c_str(), "x.txt", RemoteDir().c_str(), "x.txt"),
            67);
  // The refused upload left no x.txt on the server, so 67 instead of 78 shows that the login fails
  // before the file is looked up.
  EXPECT_EQ(SftpFetchFile(server.ServerText().c_str(), server.user().c_str(), wrong.c_str(),
                          RemoteDir().c_str(), "x.txt", local.str().c_str(), "z.txt"),
            67);
  EXPECT_FALSE(fs::exists(remote / "x.txt"));
  EXPECT_FALSE(fs::exists(local / "z.txt"));
  // The check the host-key test relies on does see a password attempt.
  EXPECT_TRUE(ServerSawPassword()) << server.Log();
}

TEST_F(SftpTest, ProgressOnStandardOutputTraceWithoutPassword) {
  std::string bytes = RandomBytes(3 * 1024 * 1024);
  WriteWholeFile(local / "p.bin", bytes);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int result = Send(local.str(), "p.bin", RemoteDir(), "p.bin");
  std::string out = testing::internal::GetCapturedStdout();
  std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(result, 0);
  // 3 * 1024 * 1024 is 3145728, so the final progress line must show the full size on both sides.
  EXPECT_NE(out.find("Uploaded: 3145728 / 3145728\n"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("Uploaded: ", 0), 0u);
  EXPECT_NE(errors.find("* "), std::string::npos);  // the library's trace
  EXPECT_EQ(errors.find(server.password()), std::string::npos);
}

// Without the password helper the password cannot reach the SSH client:
// the login is refused, and standard error tells why.
TEST_F(SftpTest, MissingPasswordHelperIsTold) {
  WriteWholeFile(local / "x.txt", "x");
  // A path inside the test's own folder that is never created, so the helper is certain to be
  // absent.
  const std::string missing = (local / "no-such-helper").string();
  ScopedEnvironment helper("TOLVANE_SSH_ASKPASS", missing.c_str());
  testing::internal::CaptureStderr();
  int result = Send(local.str(), "x.txt", RemoteDir(), "x.txt");
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 67);
  EXPECT_NE(errors.find("Tolvane: the password helper " + missing +
                        " is missing; no password is offered\n"),
            std::string::npos)
      << errors;
  EXPECT_FALSE(fs::exists(remote / "x.txt"));
}

// Files of /proc say their size is 0 and hold more: the sides' sizes differ,
// which is told as 18 and never passes as success. The download asks the
// size first and stops at the first byte past it.
TEST_F(SftpTest, SizesThatDifferAfterTheTransferGivePartialFile) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // "self" is whichever process opens the file: the test here, a process of the server in the
  // fetch below. The length therefore varies, and the expected message stops before the size of
  // the copy.
  int sent = Send("/proc/self", "status", RemoteDir(), "status.txt");
  int fetched = Fetch("/proc/self", "status", local.str(), "status.txt");
  testing::internal::GetCapturedStdout();
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent, 18);  // CURLE_PARTIAL_FILE
  EXPECT_EQ(fetched, 18);
  EXPECT_NE(errors.find("Tolvane: Size check failed after sending: the local file has 0 bytes, "
                        "the server's copy "),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("Tolvane: Size check failed while fetching: the server stated 0 bytes "
                        "and sent more\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("curl told us 18\n"), std::string::npos) << errors;
  // The short download is not renamed into place.
  EXPECT_TRUE(FolderNames(local.path()).empty());
}

TEST_F(SftpTest, ServerTextWithBadPortOrCharactersIsRefused) {
  WriteWholeFile(local / "x.txt", "x");
  // 99999 is above the highest port, 65535, and the last text has a colon with no port after it.
  const char* bad[] = {"127.0.0.1:99999", "user@127.0.0.1", "127.0.0.1/x", "", "127.0.0.1:"};
  for (const char* server_text : bad) {
    // The local file exists, so a -3 for a missing file cannot take the place of 3, libcurl's code
    // for a malformed URL.
    EXPECT_EQ(SftpSendFile(server_text, "u", "p", local.str().c_str(), "x.txt", "d", "f"), 3)
        << server_text;
  }
}

}  // namespace
}  // namespace tolvane::test
