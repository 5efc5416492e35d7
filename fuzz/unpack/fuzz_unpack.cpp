// Unpacks arbitrary bytes as an archive with UncompressFiles into a
// fresh folder, and checks after every run what a hostile archive must
// never achieve: nothing exists outside the folder, no file there is larger
// than the size its member declares, and no temporary file is left.
#include <unistd.h>
#include <unzip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "files/uncompressfiles.h"
#include "log/log.h"
#include "platform/temporaryfiles.h"

namespace {

namespace fs = std::filesystem;

// root/in/a.zip is the archive, root/out the destination; nothing else may
// ever stand in root or in root/in.
struct Sandbox {
  fs::path root;
  fs::path in;
  fs::path out;
  Sandbox() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/fuzz_unpack_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    in = root / "in";
    out = root / "out";
    fs::create_directory(in);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

std::string FinalComponent(const std::string& name) {
  std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The uncompressed size the member declares: the central directory's field,
// or the Zip64 extra field's when that says 0xFFFFFFFF. Read here apart from
// the unpacking code, so that a mistake there does not hide itself.
std::uint64_t DeclaredSize(const unz_file_info64& info, const std::uint8_t* extra,
                           std::size_t size) {
  std::uint64_t declared = info.uncompressed_size;
  if (declared != 0xFFFFFFFFu) return declared;
  for (std::size_t at = 0; at + 4 <= size;) {
    unsigned tag = extra[at] | (extra[at + 1] << 8);
    std::size_t length = extra[at + 2] | (extra[at + 3] << 8);
    if (at + 4 + length > size) break;
    if (tag == 1 && length >= 8) {
      std::uint64_t wide = 0;
      for (int i = 7; i >= 0; --i) wide = (wide << 8) | extra[at + 4 + i];
      return wide;
    }
    at += 4 + length;
  }
  return declared;
}

// The largest size declared for each final name, as minizip lists the
// members.
std::map<std::string, std::uint64_t> DeclaredSizes(const fs::path& archive) {
  std::map<std::string, std::uint64_t> sizes;
  unzFile zip = unzOpen64(archive.c_str());
  if (zip == nullptr) return sizes;
  std::vector<char> name(0x10000);
  std::vector<std::uint8_t> extra(0x10000);
  for (int step = unzGoToFirstFile(zip); step == UNZ_OK; step = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), extra.data(), extra.size(),
                                nullptr, 0) != UNZ_OK)
      break;
    std::string final = FinalComponent(std::string(name.data(), info.size_filename));
    std::uint64_t declared = DeclaredSize(info, extra.data(), info.size_file_extra);
    auto [at, added] = sizes.emplace(final, declared);
    if (!added && at->second < declared) at->second = declared;
  }
  unzClose(zip);
  return sizes;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  static Sandbox box;
  const fs::path archive = box.in / "a.zip";
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ignored;
  fs::remove_all(box.out, ignored);
  fs::create_directory(box.out);

  RunningLog log;
  int result = UncompressFiles(box.in.string(), "a.zip", box.out.string(), log);
  if (result < -24) __builtin_trap();

  // Nothing outside the destination.
  if (Names(box.root).size() != 2 || Names(box.in) != std::vector<std::string>{"a.zip"})
    __builtin_trap();
  // In it only regular files of members, none larger than declared, and no
  // temporary file.
  std::map<std::string, std::uint64_t> declared = DeclaredSizes(archive);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(box.out)) {
    ++files;
    const std::string name = entry.path().filename().string();
    // A member may itself be named like a temporary: only a name that no
    // member declares is one left behind.
    auto found = declared.find(name);
    pid_t owner = 0;
    if (ParseTemporaryName(name, owner) && found == declared.end()) __builtin_trap();
    if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) __builtin_trap();
    if (found == declared.end()) __builtin_trap();
    if (entry.file_size(ignored) > found->second) __builtin_trap();
  }
  if (result >= 0 && files > static_cast<std::size_t>(result)) __builtin_trap();
  return 0;
}
