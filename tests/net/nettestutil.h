// Small helpers of the network tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

namespace tolvane::test {

// Names in a folder, sorted.
inline std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // Subfolders are listed by name but not entered; a missing folder throws.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, and callers compare the result with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Overlapping matches count, as the search resumes one character on: "aa" is found twice in "aaa".
inline std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

}  // namespace tolvane::test
