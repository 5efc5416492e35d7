#include "files/archivecursor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/regularfile.h"

namespace tolvane {

namespace {

// minizip reads the headers a few bytes at a time: they are served from
// windows of the file read at once. Walking the members, it reads by turns
// in the central directory at the end of the archive and in each member's
// local header further up, so each of the two has a window of its own.
constexpr std::size_t WindowSize = std::size_t{64} << 10;
constexpr int WindowCount = 2;

struct Window {
  std::uint64_t start = 0;
  std::size_t length = 0;
  char bytes[WindowSize];
};

struct Cursor {
  int fd = -1;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  Window windows[WindowCount];
  int newest = 0;  // the window read last
};

voidpf ZCALLBACK OpenCursor(voidpf, const void* descriptor, int) {
  int fd = *static_cast<const int*>(descriptor);
  struct stat info {};
  if (fstat(fd, &info) != 0) return nullptr;
  auto* cursor = new Cursor;
  cursor->fd = fd;
  cursor->size = static_cast<std::uint64_t>(info.st_size);
  return cursor;
}

// The window that holds the cursor's position, read there in place of the
// one read longer ago when none does; null at the file's end or on an
// error.
Window* WindowAtPosition(Cursor& cursor) {
  for (int i = 0; i < WindowCount; ++i) {
    Window& window = cursor.windows[i];
    if (cursor.position >= window.start && cursor.position < window.start + window.length) {
      return &window;
    }
  }
  cursor.newest = (cursor.newest + 1) % WindowCount;
  Window& window = cursor.windows[cursor.newest];
  window.start = cursor.position;
  if (!ReadAt(cursor.fd, window.bytes, WindowSize, cursor.position, window.length) ||
      window.length == 0) {
    window.length = 0;
    return nullptr;
  }
  return &window;
}

uLong ZCALLBACK ReadCursor(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* cursor = static_cast<Cursor*>(stream);
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  if (size >= WindowSize) {
    if (!ReadAt(cursor->fd, out, size, cursor->position, done)) return 0;
    cursor->position += done;
    return static_cast<uLong>(done);
  }
  while (done < size) {
    Window* window = WindowAtPosition(*cursor);
    if (window == nullptr) break;
    std::size_t at = static_cast<std::size_t>(cursor->position - window->start);
    std::size_t take = std::min<std::size_t>(size - done, window->length - at);
    std::memcpy(out + done, window->bytes + at, take);
    done += take;
    cursor->position += take;
  }
  return static_cast<uLong>(done);
}

uLong ZCALLBACK WriteCursor(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellCursor(voidpf, voidpf stream) {
  return static_cast<Cursor*>(stream)->position;
}

long ZCALLBACK SeekCursor(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* cursor = static_cast<Cursor*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      cursor->position = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      cursor->position += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      cursor->position = cursor->size + offset;
      return 0;
    default:
      return -1;
  }
}

int ZCALLBACK CloseCursor(voidpf, voidpf stream) {
  delete static_cast<Cursor*>(stream);
  return 0;
}

int ZCALLBACK CursorError(voidpf, voidpf) { return 0; }

}  // namespace

unzFile OpenArchiveOnDescriptor(int fd) {
  zlib_filefunc64_def functions{OpenCursor, ReadCursor, WriteCursor, TellCursor,
                                SeekCursor, CloseCursor, CursorError, nullptr};
  return unzOpen2_64(&fd, &functions);
}

}  // namespace tolvane
