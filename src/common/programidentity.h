// The program's identity texts: window title, log, zip comment, mail
// message identifier and the Identify reply all take them from here.
#pragma once

#include <string>

#include "common/packageversion.h"

namespace tolvane {

inline constexpr const char* ProgramName = "Tolvane";
inline constexpr int ProgramVersionMajor = 0;
inline constexpr int ProgramVersionNumber = 7;  // the minor version
inline constexpr int ProgramReleaseMonth = 12;
inline constexpr int ProgramReleaseDay = 16;
inline constexpr int ProgramReleaseYear = 13;

// "v0.07  12/16/13"
std::string ProgramVersionText();

// "Tolvane v0.07  12/16/13": the window title and the zip comment's tail.
std::string ProgramTitleText();

// "tolvane (Tolvane) 0.7.1" and a line feed: the --version answer of each
// of the station's programs, named by `tool`, with the packages' version.
std::string ToolVersionLine(const char* tool);

}  // namespace tolvane

#include <cstdio>

inline std::string tolvane::ProgramVersionText() {
  char text[40];
  std::snprintf(text, sizeof text, "v%d.%02d  %d/%d/%02d", ProgramVersionMajor,
                ProgramVersionNumber, ProgramReleaseMonth, ProgramReleaseDay,
                ProgramReleaseYear);
  return text;
}

inline std::string tolvane::ProgramTitleText() {
  return std::string(ProgramName) + " " + ProgramVersionText();
}

inline std::string tolvane::ToolVersionLine(const char* tool) {
  return std::string(tool) + " (" + ProgramName + ") " + PackageVersion + "\n";
}
