// Walking the names that match a search pattern, one call per name.
#pragma once

#include <string>

#include "platform/directorysearch.h"

namespace tolvane {

// With a closed search it starts one for `pattern`; with an open one it
// goes on with it, and closes it when no further name is found. Returns
// whether a name was found (into `data`).
bool FindMatchingFile(const std::string& pattern, DirectorySearch& search, FindData& data);

// Starts the progress of a walk over the names a search matches: in files,
// as many as it matched ("." and ".." not counted), 0 when none.
void BeginFilesProgress(const DirectorySearch& search);

// Whether a name found is the directory itself or its parent.
inline bool IsDotEntry(const std::string& name) {
  return name == "." || name == "..";
}

}  // namespace tolvane
