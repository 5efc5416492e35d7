// The harness itself: each server starts, greets on its port, and leaves
// nothing behind when it stops.
#include "testservers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::test {
namespace {

// The first line a server sends after the connection opens.
std::string Greeting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  }
  close(fd);
  return line;
}

bool AccountExists(const std::string& name) {
  return getpwnam(name.c_str()) != nullptr;
}

TEST(TestServers, SshServerGreetsAndRemovesItsAccount) {
  std::string user;
  std::filesystem::path home;
  {
    SshServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    user = server.user();
    home = server.home();
    EXPECT_TRUE(AccountExists(user));
    EXPECT_EQ(Greeting(server.port()).rfind("SSH-2.0-OpenSSH", 0), 0u);
    std::string known = ReadWholeFile(server.knownHostsFile());
    EXPECT_EQ(known.rfind("[127.0.0.1]:" + std::to_string(server.port()) + " ssh-ed25519 ", 0), 0u)
        << known;
    EXPECT_NE(server.password().find('@'), std::string::npos);
    EXPECT_NE(server.password().find(':'), std::string::npos);
  }
  EXPECT_FALSE(AccountExists(user));
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(TestServers, FtpServerGreets) {
  FtpServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  EXPECT_EQ(Greeting(server.port()).rfind("220 ", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(server.root()));
}

TEST(TestServers, SmtpServerGreetsWithAndWithoutStartTls) {
  for (bool startTls : {true, false}) {
    SmtpServer server;
    ASSERT_TRUE(server.Start(startTls)) << server.Error();
    EXPECT_EQ(Greeting(server.port()).rfind("220 ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(server.caFile()));
    EXPECT_TRUE(server.Messages().empty());
  }
}

}  // namespace
}  // namespace tolvane::test
