#!/usr/bin/env bash
# Builds the Debian packages of this tree (tolvane, tolvane-window and the
# rest that debian/control names):
#   scripts/build-packages.sh
# The tree is copied into build-deb/ and built there with
# `dpkg-buildpackage -b -us -uc`, so that neither the tree nor its parent
# folder gets the packaging's by-products. dist/ then holds this version's
# packages and nothing else - an older version left beside them would be
# what `apt install ./dist/tolvane_*.deb` picks - and lintian checks them
# (any error or warning fails the build); then the library's packages are
# unpacked and the C example is built from them (check-library-packages.sh).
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

rm -f dist/*.deb dist/*.ddeb dist/*.buildinfo dist/*.changes
for file in "$work"/*_"$version"_*.deb "$work"/tolvane_"$version"_*.buildinfo \
            "$work"/tolvane_"$version"_*.changes; do
  cp "$file" dist/
done
echo "Packages in dist/:"
ls -1 dist/*.deb

echo "lintian:"
lintian --fail-on error,warning dist/tolvane_"$version"_*.changes
echo "lintian: no error, no warning"

scripts/check-library-packages.sh dist "$version"
