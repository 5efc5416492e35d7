// Paths as the station's requests give them: texts of fixed capacity,
// joined with '/'. The capacities are those of the Windows buffers the
// requests were designed for; a text that would not fit is refused, never
// cut short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

// A path of at most 259 characters (MAX_PATH without its NUL).
inline constexpr std::size_t PathCapacity = 259;
// A search pattern: a directory and a pattern, at most 519 characters.
inline constexpr std::size_t PatternCapacity = 519;

// Appends '/' when `path` does not already end with one. An empty path
// stays empty: it stands for the current directory. False, with `path`
// unchanged, when the result would be longer than `capacity`.
[[nodiscard]] bool PathAddBackslash(std::string& path, std::size_t capacity);

// `first` followed by `second`, or false when that would be longer than
// `capacity` (then `out` is left unchanged).
[[nodiscard]] bool JoinPath(std::string_view first, std::string_view second, std::size_t capacity,
                            std::string& out);

// The final component of a path: the text after the last '/' or '\\'
// (archives made on Windows name their members with backslashes). Empty
// when the path ends with a separator.
std::string_view PathFindFileName(std::string_view path);

// Whether `path` names an existing directory (symbolic links followed).
bool PathIsDirectory(const std::string& path);

}  // namespace tolvane
