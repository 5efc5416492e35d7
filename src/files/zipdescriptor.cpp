#include "files/zipdescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tolvane {

namespace {

// minizip hands our "file name" (here the descriptor) to this in place of
// fopen; the rest of its standard stream functions then work on the stream.
voidpf OpenDuplicate(voidpf, const void* descriptor, int) {
  int fd = fcntl(*static_cast<const int*>(descriptor), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) close(fd);
  return stream;
}

}  // namespace

unzFile UnzOpenDescriptor(int fd) {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = OpenDuplicate;
  return unzOpen2_64(&fd, &functions);
}

}  // namespace tolvane
