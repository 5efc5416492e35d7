/*
 * Reads the prefix from the environment at each call; unset, it leaves the name bare.
 */
#include "shell/stationnames.h"

#include <cstdlib>

namespace tolvane {

std::string StationObjectName(const std::string& name) {
  const char* prefix = std::getenv("YARROWBY_NAMESPACE");
  return (prefix != nullptr ? std::string(prefix) : std::string()) + name;
}

}  // namespace tolvane
