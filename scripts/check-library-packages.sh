#!/usr/bin/env bash
# Checks the station library's packages as a porter gets them:
#   scripts/check-library-packages.sh DIST VERSION
# libyarrowby1, libyarrowby-dev and python3-yarrowby of VERSION in DIST are
# unpacked into a scratch root (nothing is installed on this machine), the
# C example is built from the -dev package's own copy with `pkg-config
# --cflags --libs yarrowby` and with CMake's find_package(Yarrowby), both
# builds run on the packaged library, and the packaged Python module loads
# it. Run by build-packages.sh after lintian.
set -euo pipefail

dist=$1
version=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/yarrowby-packages.XXXXXX")
trap 'rm -rf "$root"' EXIT

for package in libyarrowby1 libyarrowby-dev python3-yarrowby; do
  deb=$(ls "$dist"/"$package"_"$version"_*.deb)
  dpkg-deb -x "$deb" "$root"
done
libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
example=$root/usr/share/doc/libyarrowby-dev/examples
[ -f "$example/coordinator.c" ] || gunzip "$example/coordinator.c.gz"
work=$root/work
mkdir -p "$work"

echo "libyarrowby-dev: the example with pkg-config"
# The .pc file finds its prefix from where it lies, so the scratch root
# serves as well as /usr.
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig \
        pkg-config --cflags --libs yarrowby)
# shellcheck disable=SC2086 # the flags are words
cc -Wall -Werror "$example/coordinator.c" -o "$work/by-pkg-config" $flags

echo "libyarrowby-dev: the example with find_package"
cmake -S "$example" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake" >/dev/null

# Both run on the packaged library: each makes an area of its own and
# queues its request; nobody answers, so it is stopped after a moment, and
# the packaged Python module removes the area again.
python_env=(env -u YARROWBY_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages"
            LD_LIBRARY_PATH="$libdir" PYTHONDONTWRITEBYTECODE=1)
for program in "$work/by-pkg-config" "$work/cmake/coordinator"; do
  mapped=$(LD_LIBRARY_PATH=$libdir ldd "$program" | awk '/libyarrowby/ {print $3}')
  if [ "$(realpath "$mapped")" != "$(realpath "$libdir/libyarrowby.so.1")" ]; then
    echo "$program runs on $mapped, not on the packaged library" >&2
    exit 1
  fi
  space=pkgcheck$$
  out=$(LD_LIBRARY_PATH=$libdir YARROWBY_NAMESPACE=$space timeout 3 "$program" a b c d e \
        </dev/null 2>&1 || true)
  "${python_env[@]}" python3 -c "import yarrowby; yarrowby.remove('$space')"
  if ! grep -q "queued serial=111" <<<"$out"; then
    echo "$program: $out" >&2
    exit 1
  fi
done

echo "python3-yarrowby: the module on the packaged library"
got=$("${python_env[@]}" python3 -c \
      'import yarrowby; print(yarrowby.library_version(), yarrowby.op_name(70))')
want="$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --modversion yarrowby) SendFile"
if [ "$got" != "$want" ]; then
  echo "python3-yarrowby: $got" >&2
  exit 1
fi
echo "library packages: the example builds both ways and the module loads"
