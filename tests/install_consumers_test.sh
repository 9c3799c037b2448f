#!/usr/bin/env bash
# A program built against the installed library, as its users build one:
# the build tree installed into a scratch DESTDIR, then examples/c built
# with pkg-config and through the CMake package (examples/cmake-consumer),
# each run both ways against the programs: its blob opens with pwunprotect,
# and pwprotect's blob opens with it. The CMake package takes any 1.x and
# refuses 2; the unseal helper sits where the installed library looks.
#
#   install_consumers_test.sh BUILD_DIR SOURCE_DIR PWPROTECT PWUNPROTECT LIBEXECDIR
#
# Exits 77 (skipped) when pkg-config is missing, unless PWPROTECT_REQUIRE_ALL
# is set: then that is a failure.
set -euo pipefail
build=$1 source=$2 pwprotect=$3 pwunprotect=$4 libexecdir=$5

if ! command -v pkg-config >/dev/null; then
  echo "missing on this machine: pkg-config"
  [ -n "${PWPROTECT_REQUIRE_ALL:-}" ] && exit 1
  exit 77
fi

work=$(mktemp -d /tmp/pwprotect-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^libdir=//p' "$build/pwprotect.pc")

fail() { echo "FAIL: $*" >&2; exit 1; }

[ -x "$stage$libexecdir/pwprotect/pwprotect-unseal" ] ||
  fail "no unseal helper at $libexecdir/pwprotect/pwprotect-unseal, where the library looks"

# pkg-config as a user of the staged tree: the .pc's folders under DESTDIR.
export PKG_CONFIG_PATH=$stage$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
[ "$(pkg-config --modversion pwprotect)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "pkg-config gives version $(pkg-config --modversion pwprotect)"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Werror -o "$work/example_pc" "$source/examples/c/pwp_example.c" \
  $(pkg-config --cflags --libs pwprotect) || fail "the C example does not build with pkg-config"

cmake -S "$source/examples/cmake-consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$stage$prefix" >"$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "the CMake consumer does not build"; }

# The major version is the interface: 1.x is found, 2 is not.
for wanted in "1 found" "1.0 found" "2 refused"; do
  set -- $wanted
  mkdir -p "$work/want-$1"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(want LANGUAGES NONE)\nfind_package(pwprotect %s REQUIRED)\n' \
    "$1" > "$work/want-$1/CMakeLists.txt"
  if cmake -S "$work/want-$1" -B "$work/want-$1/build" -DCMAKE_PREFIX_PATH="$stage$prefix" >/dev/null 2>&1; then
    got=found
  else
    got=refused
  fi
  [ "$got" = "$2" ] || fail "find_package(pwprotect $1): $got, expected $2"
done

# Both examples against the programs, on a store of this test's own.
export HOME=$work/home XDG_DATA_HOME=$work/data LANGUAGE= LC_ALL=C.UTF-8
mkdir -m 0700 "$HOME" "$XDG_DATA_HOME"
text='Grüße, hunter2'
for example in "$work/example_pc" "$work/consumer/pwp_example"; do
  # The pkg-config build carries no run path; the CMake one does.
  runner=()
  [ "$example" = "$work/example_pc" ] && runner=(env "LD_LIBRARY_PATH=$stage$libdir")
  got=$(printf '%s\n' "$text" | "${runner[@]}" "$example" | "$pwunprotect") ||
    fail "$example: its blob does not open with pwunprotect"
  [ "$got" = "$text" ] || fail "$example then pwunprotect gave '$got'"
  got=$(printf '%s\n' "$text" | "$pwprotect" | "${runner[@]}" "$example" -d) ||
    fail "$example -d does not open pwprotect's blob"
  [ "$got" = "$text" ] || fail "pwprotect then $example -d gave '$got'"
done
echo "installed tree: pkg-config and CMake consumers build, run and agree with the programs"
