// SftpSendFile and SftpFetchFile against both kinds of server the harness
// runs: password login with OpenSSH's default algorithms, and a hardened
// server (modern algorithms only, key login only). Every outcome that has a
// result code of its own is tested on both.
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "net/sftp.h"
#include "nettestutil.h"
#include "testservers.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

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
  std::optional<ScopedEnvironment> knownHosts;
  std::optional<ScopedEnvironment> agentSocket;
  std::optional<ScopedEnvironment> identity;
};

struct TransferCase {
  const char* name;
  std::size_t size;
};

// How the station logs in for one case.
enum class Login {
  Right,                  // the account's key on the hardened server, its password on the other
  WrongPassword,          // no key, a wrong password
  UnknownKey,             // a key the server does not know; no password where the server takes one
  UnknownKeyAndPassword,  // a key the server does not know, and the right password
  LockedKey,              // the account's key with a passphrase (no agent), and the right password
};

enum class KnownHosts { Right, Empty, OtherKey, Missing };

// The result a direction is not tried with.
constexpr int kNotTried = INT_MIN;
// 0 on the server that takes passwords, 67 on the hardened one.
constexpr int kOnPasswordServerOnly = INT_MIN + 1;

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
    {"unknown host key", KnownHosts::Empty, Login::Right, false, "in", "there.txt", ".", "here.txt",
     60, 60},
    {"changed host key", KnownHosts::OtherKey, Login::Right, false, "in", "there.txt", ".",
     "here.txt", 60, 60},
    {"no known-hosts file", KnownHosts::Missing, Login::Right, false, "in", "there.txt", ".",
     "here.txt", 60, 60},
    {"wrong password", KnownHosts::Right, Login::WrongPassword, false, "in", "there.txt", ".",
     "here.txt", 67, 67},
    {"key refused", KnownHosts::Right, Login::UnknownKey, false, "in", "there.txt", ".", "here.txt",
     67, 67},
    // The password is given only where the server still asks for it (not
    // on the hardened server), and never as a key's passphrase.
    {"key refused, password asked", KnownHosts::Right, Login::UnknownKeyAndPassword, false, "in",
     "there.txt", ".", "here.txt", kOnPasswordServerOnly, kOnPasswordServerOnly},
    {"key with a passphrase, password asked", KnownHosts::Right, Login::LockedKey, false, "in",
     "there.txt", ".", "here.txt", kOnPasswordServerOnly, kOnPasswordServerOnly},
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
  fs::path lockedKey = local / "locked_key";
  fs::copy_file(server.ed25519KeyFile(), lockedKey);
  ASSERT_EQ(RunProgram({"/usr/bin/ssh-keygen", "-q", "-p", "-P", "", "-N", "a passphrase", "-f",
                        lockedKey.string()}),
            0);
  const std::string refused = "127.0.0.1:" + std::to_string(FreeTcpPort());

  for (const Outcome& c : kOutcomes) {
    SCOPED_TRACE(c.name);
    fs::path hosts = server.knownHostsFile();
    if (c.knownHosts == KnownHosts::Empty) hosts = emptyHosts;
    if (c.knownHosts == KnownHosts::OtherKey) hosts = otherHosts;
    if (c.knownHosts == KnownHosts::Missing) hosts = local / "missing_known_hosts";
    ScopedEnvironment hostsVariable("TOLVANE_KNOWN_HOSTS", hosts.c_str());

    std::string password = server.password();
    std::string key = Hardened() ? server.ed25519KeyFile().string() : std::string();
    if (c.login == Login::WrongPassword) password += "nope", key.clear();
    if (c.login == Login::UnknownKey)
      key = unknownKey.string(), password = Hardened() ? password : "";
    if (c.login == Login::UnknownKeyAndPassword) key = unknownKey.string();
    if (c.login == Login::LockedKey) key = lockedKey.string();
    ScopedEnvironment keyVariable("TOLVANE_SSH_IDENTITY", key.empty() ? nullptr : key.c_str());
    auto expected = [&](int code) {
      if (code == kOnPasswordServerOnly) return Hardened() ? 67 : 0;
      return code;
    };

    const std::string serverText = c.refusedPort ? refused : server.ServerText();
    const std::string remoteDir = (server.home() / c.remoteDir).string();
    const std::string localDir = (local / c.localDir).lexically_normal().string();
    if (c.send != kNotTried) {
      const int code = expected(c.send);
      EXPECT_EQ(Send(password, localDir, c.localFile, remoteDir, "sent.txt", serverText), code);
      EXPECT_EQ(fs::exists(remote / "sent.txt"), code == 0);
      if (code == 0) {
        EXPECT_EQ(ReadWholeFile(remote / "sent.txt"), "local bytes");
      }
      fs::remove(remote / "sent.txt");
    }
    if (c.fetch != kNotTried) {
      const int code = expected(c.fetch);
      EXPECT_EQ(Fetch(password, remoteDir, c.remoteFile, localDir, "got.txt", serverText), code);
      EXPECT_EQ(fs::exists(local / "got.txt"), code == 0);
      if (code == 0) {
        EXPECT_EQ(ReadWholeFile(local / "got.txt"), "remote bytes");
      }
      fs::remove(local / "got.txt");
    }
  }
  // Only what the test put there is left on either side.
  EXPECT_EQ(FolderNames(remote), std::vector<std::string>{"there.txt"});
  EXPECT_FALSE(fs::exists(local / "absent"));
}

// Key login on the hardened server, with the station's key file or an
// ssh-agent's key: every byte arrives, and no secret shows on standard error.
TEST(SftpHardenedServer, KeyFilesAndAgentCarryEveryByte) {
  SshServer server;
  ASSERT_TRUE(server.Start(SshProfile::Hardened)) << server.Error();
  fs::path remote = server.MakeHomeFolder("in");
  TempDir local;
  // A known-hosts path with a blank and a '%' in it.
  fs::path hosts = local / "known hosts %d";
  fs::copy_file(server.knownHostsFile(), hosts);
  ScopedEnvironment hostsVariable("TOLVANE_KNOWN_HOSTS", hosts.c_str());
  SshAgent agent;
  ASSERT_TRUE(agent.Start()) << agent.Error();
  // The agent's key exists nowhere else; the setting's copy of it is locked.
  fs::path agentKey = local / "agent_key";
  fs::copy_file(server.ed25519KeyFile(), agentKey);
  fs::copy_file(server.ed25519KeyFile().string() + ".pub", agentKey.string() + ".pub");
  ASSERT_TRUE(agent.Add(agentKey)) << agent.Error();
  ASSERT_EQ(RunProgram({"/usr/bin/ssh-keygen", "-q", "-p", "-P", "", "-N", "a passphrase", "-f",
                        agentKey.string()}),
            0);
  std::string secrets[] = {ReadWholeFile(server.ed25519KeyFile()),
                           ReadWholeFile(server.rsaKeyFile()), server.password()};

  struct KeyCase {
    const char* name;
    fs::path identity;  // empty: no setting
    bool agent;
  };
  const KeyCase keys[] = {
      {"ed25519 key file", server.ed25519KeyFile(), false},
      {"RSA key file", server.rsaKeyFile(), false},
      {"agent", {}, true},
      {"agent holding the setting's locked key", agentKey, true},
  };
  const TransferCase sizes[] = {{"small.txt", 37}, {"empty.dat", 0}, {"big.bin", 64u << 20}};
  for (const TransferCase& c : sizes) WriteWholeFile(local / c.name, RandomBytes(c.size));
  fs::create_directories(local / "back");
  for (const KeyCase& key : keys) {
    SCOPED_TRACE(key.name);
    ScopedEnvironment identity("TOLVANE_SSH_IDENTITY",
                               key.identity.empty() ? nullptr : key.identity.c_str());
    ScopedEnvironment agentSocket("SSH_AUTH_SOCK", key.agent ? agent.Socket().c_str() : nullptr);
    for (const TransferCase& c : sizes) {
      SCOPED_TRACE(c.name);
      const std::string bytes = ReadWholeFile(local / c.name);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      int sent = SftpSendFile(server.ServerText().c_str(), server.user().c_str(),
                              server.password().c_str(), local.str().c_str(), c.name,
                              remote.c_str(), c.name);
      int fetched = SftpFetchFile(server.ServerText().c_str(), server.user().c_str(),
                                  server.password().c_str(), remote.c_str(), c.name,
                                  (local / "back").c_str(), c.name);
      testing::internal::GetCapturedStdout();
      std::string errors = testing::internal::GetCapturedStderr();
      ASSERT_EQ(sent, 0) << errors;
      ASSERT_EQ(fetched, 0) << errors;
      EXPECT_TRUE(ReadWholeFile(remote / c.name) == bytes);
      EXPECT_TRUE(ReadWholeFile(local / "back" / c.name) == bytes);
      for (const std::string& secret : secrets)
        EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
      EXPECT_EQ(errors.find("PRIVATE KEY"), std::string::npos) << errors;
      fs::remove(remote / c.name);
      fs::remove(local / "back" / c.name);
    }
  }
  EXPECT_FALSE(fs::exists(agentKey.string() + ".tmp"));
}

// A server that insists on algorithms this station does not offer: the
// transfer fails with libcurl's 2, and standard error names the list and
// what the server offered.
TEST(SftpOldServer, NoSharedAlgorithmIsNamed) {
  TempDir keys;
  fs::path rsaHostKey = keys / "rsa_host_key";
  ASSERT_EQ(RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f",
                        rsaHostKey.string()}),
            0);
  struct Case {
    const char* config;
    const char* line;
  };
  const Case cases[] = {
      {"KexAlgorithms diffie-hellman-group1-sha1\n",
       "share no key exchange algorithm; the server offers: diffie-hellman-group1-sha1\n"},
      {"Ciphers 3des-cbc\n", "share no cipher algorithm; the server offers: 3des-cbc\n"},
      // A MAC is needed only with a cipher that has none of its own.
      {"Ciphers aes128-ctr\nMACs hmac-md5\n",
       "share no MAC algorithm; the server offers: hmac-md5\n"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  const std::string hostKeyConfig =
      "HostKey " + rsaHostKey.string() + "\nHostKeyAlgorithms ssh-rsa\n";
  all.push_back(
      {hostKeyConfig.c_str(), "share no host key algorithm; the server offers: ssh-rsa\n"});
  TempDir local;
  WriteWholeFile(local / "x.txt", "x");
  for (const Case& c : all) {
    SCOPED_TRACE(c.config);
    SshServer server;
    ASSERT_TRUE(server.Start(SshProfile::PasswordLogin, c.config)) << server.Error();
    ScopedEnvironment hosts("TOLVANE_KNOWN_HOSTS", server.knownHostsFile().c_str());
    testing::internal::CaptureStderr();
    int sent =
        SftpSendFile(server.ServerText().c_str(), server.user().c_str(), server.password().c_str(),
                     local.str().c_str(), "x.txt", server.home().c_str(), "x.txt");
    int fetched =
        SftpFetchFile(server.ServerText().c_str(), server.user().c_str(), server.password().c_str(),
                      server.home().c_str(), "x.txt", local.str().c_str(), "y.txt");
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(fetched, 2);
    EXPECT_EQ(CountOf(errors, c.line), 2u) << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(BothServers, SftpServers,
                         ::testing::Values(SshProfile::PasswordLogin, SshProfile::Hardened),
                         [](const auto& info) { return ProfileName(info.param); });

}  // namespace
}  // namespace tolvane::test
