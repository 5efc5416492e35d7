#!/usr/bin/env bash
# Starts a demonstration station's Tolvane from a build folder:
#   scripts/run-station.sh [BUILD]
# It builds what is missing, lays out a station folder (BUILD/station) with
# a demonstration control file, creates the message area when no
# coordinator has, and runs the built Tolvane in the foreground for that
# station (--station). Ctrl-C (SIGINT) takes Tolvane's EXIT way: the log is
# closed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

tolvane=$build/tools/tolvane/tolvane
yarrowby=$build/tools/yarrowby/yarrowby
setup=$build/tools/tolvane-setup/tolvane-setup

if [ ! -x "$tolvane" ] || [ ! -x "$yarrowby" ] || [ ! -x "$setup" ]; then
  ./scripts/install-deps.sh
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target tolvane yarrowby tolvane-setup tolvane-askpass
fi
station="$build/station"
mkdir -p "$station"

# A demonstration control file, only when there is none: every node on this
# machine, and passwords that open nothing.
if [ ! -f "$station/TolvaneControlFile.txt" ]; then
  plain=$(mktemp)
  trap 'rm -f "$plain"' EXIT
  cat >"$plain" <<'PLAIN'
// Tolvane demonstration station - not for real use
MessageDirectory "/tmp"
Network
NetworkEntry * "station" "127.0.0.1" "demo" "not-a-password" "not-a-password" "ops@localhost" "station@localhost" 0 0
NetworkEntry "archive" "sftp:127.0.0.1:2222" "demo" "not-a-password" "not-a-password" "ops@localhost" "station@localhost" 0 0
NetworkEntry "mail" "smtp://127.0.0.1:2525" "demo" "not-a-password" "not-a-password" "ops@localhost" "station@localhost" 0 0
EndNetwork
PLAIN
  "$setup" encrypt "$plain" -o "$station/TolvaneControlFile.txt" >/dev/null
  echo "Wrote a demonstration control file $station/TolvaneControlFile.txt:"
  echo "  its nodes are on 127.0.0.1 and their passwords are not real."
fi

# The coordinator creates the area; when none runs, make one for it.
if [ ! -e "/dev/shm/${YARROWBY_NAMESPACE:-}SharedMemoryArea" ]; then
  "$yarrowby" create
  echo "Created the message area with: $yarrowby create"
fi

cat <<INFO

Tolvane serves the station from $station (log files are written there).
From another terminal, send it a request as the coordinator, for example:
  $yarrowby send NoOp --ack --reply
  $yarrowby send Identify --reply
  $yarrowby send Init --reply
Ctrl-C here ends Tolvane the EXIT way (the log is closed).

INFO

mode=--headless
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  mode=""  # the operator window
fi
# Standard error (message boxes, the mail library's trace) is kept in the
# file that the log's mail lines name.
exec "$tolvane" --station "$station" $mode 2> >(tee -a "$station/stderr_output.txt" >&2)
