// tolvane-askpass PROMPT
//
// The SSH client runs this program (as SSH_ASKPASS) when an SFTP server asks
// Tolvane's connection for a password. It hands the prompt to the Tolvane
// process that started the client, through the socket that
// TOLVANE_ASKPASS_SOCKET names (in a folder only Tolvane's account can
// enter), and prints the answer, if any, for the client. Without an answer
// it ends with status 1, which the client takes as "no password". The
// password is never on a command line or in an environment.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kMaxAnswer = 4096;

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("TOLVANE_ASKPASS_SOCKET");
  if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un{}.sun_path)) return 1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  std::string_view prompt = argc > 1 ? argv[1] : "";
  if (!WriteAll(fd, prompt.data(), prompt.size())) return 1;
  shutdown(fd, SHUT_WR);

  char answer[kMaxAnswer];
  std::size_t length = 0;
  ssize_t got;
  while (length < sizeof answer && (got = read(fd, answer + length, sizeof answer - length)) > 0)
    length += static_cast<std::size_t>(got);
  close(fd);
  int status = 1;
  if (length > 0 && length < sizeof answer) {
    answer[length++] = '\n';
    status = WriteAll(STDOUT_FILENO, answer, length) ? 0 : 1;
  }
  explicit_bzero(answer, sizeof answer);
  return status;
}
