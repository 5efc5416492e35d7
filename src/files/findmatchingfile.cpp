#include "files/findmatchingfile.h"

namespace tolvane {

bool FindMatchingFile(const std::string& pattern, DirectorySearch& search, FindData& data) {
  if (!search.IsOpen()) return search.Start(pattern, data);
  return search.Next(data);
}

}  // namespace tolvane
