/*
 * Steps through a directory search, whose open state alone tells a first call from a later one.
 */
#include "files/findmatchingfile.h"

#include "common/progress.h"

namespace tolvane {

bool FindMatchingFile(const std::string& pattern, DirectorySearch& search, FindData& data) {
  if (!search.IsOpen()) return search.Start(pattern, data);
  // The pattern plays no part once the search is open.
  return search.Next(data);
}

void BeginFilesProgress(const DirectorySearch& search) {
  Progress().Begin(ProgressUnit::Files,
                   search.IsOpen() ? static_cast<std::int64_t>(search.MatchCount()) : 0);
}

}  // namespace tolvane
