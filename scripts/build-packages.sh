#!/usr/bin/env bash
# Builds the Debian packages tolvane and tolvane-window from this tree:
#   scripts/build-packages.sh
# The tree is copied into build-deb/ and built there with
# `dpkg-buildpackage -b -us -uc`, so that neither the tree nor its parent
# folder gets the packaging's by-products; the packages land in dist/ and
# lintian checks them (any error or warning fails the build).
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(dpkg-parsechangelog -S Version)
work=build-deb
rm -rf "$work"
mkdir -p "$work/tolvane" dist
tar -c --exclude-vcs --exclude='./build*' --exclude=./dist --exclude='./.cache' . |
  tar -x -C "$work/tolvane"

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
(cd "$work/tolvane" && dpkg-buildpackage -b -us -uc)

rm -f dist/tolvane*_"$version"_* dist/libyarrowby*_"$version"_* dist/python3-yarrowby_"$version"_*
for file in "$work"/tolvane*_"$version"_*.deb "$work"/libyarrowby*_"$version"_*.deb \
            "$work"/python3-yarrowby_"$version"_*.deb \
            "$work"/tolvane_"$version"_*.buildinfo \
            "$work"/tolvane_"$version"_*.changes; do
  cp "$file" dist/
done
echo "Packages in dist/:"
ls -1 dist/*.deb

echo "lintian:"
lintian --fail-on error,warning dist/tolvane_"$version"_*.changes
echo "lintian: no error, no warning"
