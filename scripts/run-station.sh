#!/usr/bin/env bash
# Starts the station's side of Tolvane from a build folder.
set -euo pipefail
build=${1:-build}
echo "Tolvane is not built yet; this shows the message area instead."
if [ -x "$build/tools/yarrowby/yarrowby" ]; then
  exec "$build/tools/yarrowby/yarrowby" status
fi
