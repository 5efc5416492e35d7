// SftpSendFile and SftpFetchFile against both kinds of server the harness
// runs: password login with OpenSSH's default algorithms, and a hardened
// server (modern algorithms only, key login only). Every outcome that has a
// result code of its own is tested on both.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "net/sftp.h"
#include "nettestutil.h"
#include "testservers.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

// Sets (or with nullptr removes) an environment variable for a scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old, hadValue_ = true;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedVariable() {
    if (hadValue_)
      setenv(name_, saved_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::string saved_;
  bool hadValue_ = false;
};

const char* ProfileName(SshProfile profile) {
  return profile == SshProfile::Hardened ? "Hardened" : "PasswordLogin";
}

class SftpServers : public ::testing::TestWithParam<SshProfile> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start(GetParam())) << server.Error();
    remote = server.MakeHomeFolder("in");
    knownHosts.emplace("TOLVANE_KNOWN_HOSTS", server.knownHostsFile().c_str());
    // Nothing of the machine's own: no agent and no key unless a test sets one.
    agentSocket.emplace("SSH_AUTH_SOCK", nullptr);
    identity.emplace("TOLVANE_SSH_IDENTITY", nullptr);
  }
  void TearDown() override {
    identity.reset();
    agentSocket.reset();
    knownHosts.reset();
  }

  bool Hardened() const { return GetParam() == SshProfile::Hardened; }

  int Send(const std::string& password, const std::string& localDir, const std::string& localFile,
           const std::string& remoteDir, const std::string& remoteFile,
           const std::string& serverText = {}) {
    std::string text = serverText.empty() ? server.ServerText() : serverText;
    return SftpSendFile(text.c_str(), server.user().c_str(), password.c_str(), localDir.c_str(),
                        localFile.c_str(), remoteDir.c_str(), remoteFile.c_str());
  }
  int Fetch(const std::string& password, const std::string& remoteDir,
            const std::string& remoteFile, const std::string& localDir,
            const std::string& localFile, const std::string& serverText = {}) {
    std::string text = serverText.empty() ? server.ServerText() : serverText;
    return SftpFetchFile(text.c_str(), server.user().c_str(), password.c_str(), remoteDir.c_str(),
                         remoteFile.c_str(), localDir.c_str(), localFile.c_str());
  }

  SshServer server;
  TempDir local;
  fs::path remote;
  std::optional<ScopedVariable> knownHosts;
  std::optional<ScopedVariable> agentSocket;
  std::optional<ScopedVariable> identity;
};

// How the station logs in for one case.
enum class Login {
  Right,          // the account's key on the hardened server, its password on the other
  WrongPassword,  // no key, a wrong password
  UnknownKey,     // a key the server does not know; no password where the server takes one
};

enum class KnownHosts { Right, Empty, OtherKey, Missing };

// The result a direction is not tried with.
constexpr int kNotTried = INT_MIN;

struct Outcome {
  const char* name;
  KnownHosts knownHosts;
  Login login;
  bool refusedPort;        // a port nobody listens on
  const char* remoteDir;   // below the account's home
  const char* remoteFile;  // "there.txt" exists
  const char* localDir;    // below the test's folder ("." is the folder)
  const char* localFile;   // "here.txt" exists
  int send;
  int fetch;
};

// The codes are libcurl's for the same outcomes, which callers may act on.
const Outcome kOutcomes[] = {
    {"success", KnownHosts::Right, Login::Right, false, "in", "there.txt", ".", "here.txt", 0, 0},
    {"unknown host key", KnownHosts::Empty, Login::Right, false, "in", "there.txt", ".",
     "here.txt", 60, 60},
    {"changed host key", KnownHosts::OtherKey, Login::Right, false, "in", "there.txt", ".",
     "here.txt", 60, 60},
    {"no known-hosts file", KnownHosts::Missing, Login::Right, false, "in", "there.txt", ".",
     "here.txt", 60, 60},
    {"wrong password", KnownHosts::Right, Login::WrongPassword, false, "in", "there.txt", ".",
     "here.txt", 67, 67},
    {"key refused", KnownHosts::Right, Login::UnknownKey, false, "in", "there.txt", ".",
     "here.txt", 67, 67},
    {"missing remote file", KnownHosts::Right, Login::Right, false, "in", "absent.txt", ".",
     "here.txt", kNotTried, 78},
    {"missing remote folder", KnownHosts::Right, Login::Right, false, "absent", "there.txt", ".",
     "here.txt", 78, 78},
    {"missing local file", KnownHosts::Right, Login::Right, false, "in", "there.txt", ".",
     "absent.txt", -3, kNotTried},
    {"local folder missing", KnownHosts::Right, Login::Right, false, "in", "there.txt", "absent",
     "here.txt", -3, 23},
    {"connection refused", KnownHosts::Right, Login::Right, true, "in", "there.txt", ".",
     "here.txt", 7, 7},
};

TEST_P(SftpServers, EachOutcomeHasItsResultCode) {
  WriteWholeFile(local / "here.txt", "local bytes");
  WriteWholeFile(remote / "there.txt", "remote bytes");
  fs::path emptyHosts = local / "empty_known_hosts";
  WriteWholeFile(emptyHosts, "");
  fs::path otherHosts = local / "other_known_hosts";
  ASSERT_TRUE(server.WriteKnownHostsWithOtherKey(otherHosts));
  fs::path unknownKey = local / "unknown_key";
  ASSERT_TRUE(server.WriteUnknownKey(unknownKey));
  const std::string refused = "127.0.0.1:" + std::to_string(FreeTcpPort());

  for (const Outcome& c : kOutcomes) {
    SCOPED_TRACE(c.name);
    fs::path hosts = server.knownHostsFile();
    if (c.knownHosts == KnownHosts::Empty) hosts = emptyHosts;
    if (c.knownHosts == KnownHosts::OtherKey) hosts = otherHosts;
    if (c.knownHosts == KnownHosts::Missing) hosts = local / "missing_known_hosts";
    ScopedVariable hostsVariable("TOLVANE_KNOWN_HOSTS", hosts.c_str());

    std::string password = server.password();
    std::string key = Hardened() ? server.ed25519KeyFile().string() : std::string();
    if (c.login == Login::WrongPassword) password += "nope", key.clear();
    if (c.login == Login::UnknownKey) key = unknownKey.string(), password = Hardened() ? password : "";
    ScopedVariable keyVariable("TOLVANE_SSH_IDENTITY", key.empty() ? nullptr : key.c_str());

    const std::string serverText = c.refusedPort ? refused : server.ServerText();
    const std::string remoteDir = (server.home() / c.remoteDir).string();
    const std::string localDir = (local / c.localDir).lexically_normal().string();
    if (c.send != kNotTried) {
      EXPECT_EQ(Send(password, localDir, c.localFile, remoteDir, "sent.txt", serverText), c.send);
      EXPECT_EQ(fs::exists(remote / "sent.txt"), c.send == 0);
      if (c.send == 0) {
        EXPECT_EQ(ReadWholeFile(remote / "sent.txt"), "local bytes");
      }
      fs::remove(remote / "sent.txt");
    }
    if (c.fetch != kNotTried) {
      EXPECT_EQ(Fetch(password, remoteDir, c.remoteFile, localDir, "got.txt", serverText),
                c.fetch);
      EXPECT_EQ(fs::exists(local / "got.txt"), c.fetch == 0);
      if (c.fetch == 0) {
        EXPECT_EQ(ReadWholeFile(local / "got.txt"), "remote bytes");
      }
      fs::remove(local / "got.txt");
    }
  }
  // Only what the test put there is left on either side.
  EXPECT_EQ(FolderNames(remote), std::vector<std::string>{"there.txt"});
  EXPECT_FALSE(fs::exists(local / "absent"));
}

INSTANTIATE_TEST_SUITE_P(BothServers, SftpServers,
                         ::testing::Values(SshProfile::PasswordLogin, SshProfile::Hardened),
                         [](const auto& info) { return ProfileName(info.param); });

}  // namespace
}  // namespace tolvane::test
