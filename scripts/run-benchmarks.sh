#!/usr/bin/env bash
# Runs every benchmark of a build folder, one after the other.
set -euo pipefail
build=${1:-build}
found=0
for bench in "$build"/bench/*/bench_*; do
  [ -x "$bench" ] || continue
  found=1
  echo "== $(basename "$bench")"
  "$bench"
done
[ $found -eq 1 ] || echo "no benchmarks built"
