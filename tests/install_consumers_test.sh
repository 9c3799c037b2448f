#!/usr/bin/env bash
# The library as a newcomer installs and uses it, following README and
# docs/library.md: the build tree installed with `cmake --install --prefix`
# into a scratch folder the loader does not search, then, from there,
# the first program of docs/library.md (the very block, cut out of the
# document) and examples/c built with pkg-config, examples/c through the
# CMake package (examples/cmake-consumer), and the Python example run as the
# docs show it, with LD_LIBRARY_PATH. Each example's blob opens with
# pwunprotect, and pwprotect's blob opens with it. The CMake package takes
# any 1.x and refuses 2; the unseal helper lies where the library installed
# with it looks; the Python example that cannot load the library says so in
# one line. pwprotect-secret installed there finds the library by its run
# path and keeps a secret through it. A DESTDIR staging, as a package is
# built, gives a .pc that points into the staged tree.
#
#   install_consumers_test.sh BUILD_DIR SOURCE_DIR PWPROTECT PWUNPROTECT LIBDIR LIBEXECDIR
#
# LIBDIR and LIBEXECDIR are the install folders as configured, relative to
# the prefix. Exits 77 (skipped) when pkg-config or python3 is missing,
# unless PWPROTECT_REQUIRE_ALL is set: then that is a failure.
set -euo pipefail
build=$1 source=$2 pwprotect=$3 pwunprotect=$4 libdir=$5 libexecdir=$6

for tool in pkg-config python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing on this machine: $tool"
    [ -n "${PWPROTECT_REQUIRE_ALL:-}" ] && exit 1
    exit 77
  fi
done
case "$libdir$libexecdir" in
  /*) echo "the library and libexec folders are configured absolute; this test installs below a prefix" >&2
      exit 1 ;;
esac

work=$(mktemp -d /tmp/pwprotect-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install --prefix $prefix"; }
for file in "$libdir/libpwprotect.so.1" "include/pwprotect/pwprotect.h" \
            "$libdir/pkgconfig/pwprotect.pc" "$libdir/cmake/pwprotect/pwprotectConfig.cmake"; do
  [ -e "$prefix/$file" ] || fail "cmake --install did not install $file"
done
[ -x "$prefix/$libexecdir/pwprotect/pwprotect-unseal" ] ||
  fail "no unseal helper at <prefix>/$libexecdir/pwprotect/pwprotect-unseal, where the library installed with it looks"

# The environment docs/library.md ("Linking") gives for a prefix of one's own.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR PWPROTECT_LIBRARY
loader=(env "LD_LIBRARY_PATH=$prefix/$libdir")

[ "$(pkg-config --modversion pwprotect)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "pkg-config gives version $(pkg-config --modversion pwprotect)"
[ "$(cd "$(pkg-config --variable=includedir pwprotect)" && pwd -P)" = "$(cd "$prefix/include" && pwd -P)" ] ||
  fail "pkg-config's includedir $(pkg-config --variable=includedir pwprotect) is not below $prefix"
cflags=$(pkg-config --cflags --libs pwprotect)

# The first C block of docs/library.md, exactly as written there.
awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' \
  "$source/docs/library.md" > "$work/myapp.c"
grep -q 'int main' "$work/myapp.c" || fail "docs/library.md's first C block is no whole program"
# shellcheck disable=SC2086
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/myapp" "$work/myapp.c" $cflags ||
  fail "docs/library.md's first program does not compile as shown"
# shellcheck disable=SC2086
cc -std=c99 -pedantic -Wall -Werror -o "$work/example_pc" "$source/examples/c/pwp_example.c" $cflags ||
  fail "the C example does not build with pkg-config"

cmake -S "$source/examples/cmake-consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "the CMake consumer does not build"; }

# The major version is the interface: 1.x is found, 2 is not.
for wanted in "1 found" "1.0 found" "2 refused"; do
  set -- $wanted
  mkdir -p "$work/want-$1"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(want LANGUAGES NONE)\nfind_package(pwprotect %s REQUIRED)\n' \
    "$1" > "$work/want-$1/CMakeLists.txt"
  if cmake -S "$work/want-$1" -B "$work/want-$1/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
    got=found
  else
    got=refused
  fi
  [ "$got" = "$2" ] || fail "find_package(pwprotect $1): $got, expected $2"
done

# Everything runs on a store of this test's own.
export HOME=$work/home XDG_DATA_HOME=$work/data LANGUAGE= LC_ALL=C.UTF-8
mkdir -m 0700 "$HOME" "$XDG_DATA_HOME"

got=$("${loader[@]}" "$work/myapp") || fail "docs/library.md's first program fails"
[ "$got" = 'opened "db password": 7 bytes' ] || fail "docs/library.md's first program printed '$got'"

text='Grüße, hunter2'
python=(env "PYTHONPATH=$source/python" python3 "$source/examples/python/pwp_example.py")
for example in "$work/example_pc" "$work/consumer/pwp_example" python; do
  # The pkg-config build carries no run path, nor does Python: both get the
  # loader's path as the docs say. The CMake one carries its run path.
  runner=("${loader[@]}")
  [ "$example" = "$work/consumer/pwp_example" ] && runner=()
  command=("$example")
  [ "$example" = python ] && command=("${python[@]}")
  got=$(printf '%s\n' "$text" | "${runner[@]}" "${command[@]}" | "$pwunprotect") ||
    fail "$example: its blob does not open with pwunprotect"
  [ "$got" = "$text" ] || fail "$example then pwunprotect gave '$got'"
  got=$(printf '%s\n' "$text" | "$pwprotect" | "${runner[@]}" "${command[@]}" -d) ||
    fail "$example -d does not open pwprotect's blob"
  [ "$got" = "$text" ] || fail "pwprotect then $example -d gave '$got'"
done

# The verify flag through the Python package: a blob of the key a rotation
# retired asks to be made again, one made after it does not.
PYTHONPATH=$source/python "${loader[@]}" python3 - "$prefix/bin/pwprotect-keys" <<'PY' ||
import subprocess, sys
import pwprotect
old = pwprotect.protect(b"alt", description="d")
subprocess.run([sys.argv[1], "rotate"], check=True, stdout=subprocess.DEVNULL)
new = pwprotect.protect(b"neu")
assert pwprotect.unprotect_verified(old) == (b"alt", True), "old blob"
assert pwprotect.unprotect_verified(new) == (b"neu", False), "new blob"
assert pwprotect.unprotect(old) == b"alt", "old blob without the flag"
PY
  fail "the Python package's unprotect_verified"

# A library the Python example cannot load: one line and status 2, neither
# a traceback nor a complaint from a half-made Context.
status=0
printf 'x\n' | PWPROTECT_LIBRARY=$work/none/libpwprotect.so.1 "${python[@]}" >"$work/py.out" 2>"$work/py.err" ||
  status=$?
[ "$status" = 2 ] || fail "the Python example without its library exits $status"
if [ "$(wc -l <"$work/py.err")" != 1 ] ||
   ! grep -q "^pwp_example.py: cannot load $work/none/libpwprotect.so.1 " "$work/py.err"; then
  fail "the Python example without its library says: $(cat "$work/py.err")"
fi
[ ! -s "$work/py.out" ] || fail "the Python example without its library wrote output"

# The credential tools installed with the library find it from their own
# folder, with no loader's path (their run path, cmake/tools.cmake), and
# keep a named secret through it.
tool=$prefix/bin/pwprotect-secret
[ -x "$tool" ] || fail "cmake --install did not install bin/pwprotect-secret"
loaded=$(ldd "$tool" | sed -n 's/^[[:space:]]*libpwprotect\.so\.1 => \(.*\) (0x[0-9a-f]*)$/\1/p')
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$prefix/$libdir/libpwprotect.so.1")" ] ||
  fail "the installed pwprotect-secret loads another library: $(ldd "$tool" | grep libpwprotect)"
got=$(printf 'from the prefix' | "$tool" store --label=Installed app install && "$tool" lookup app install) ||
  fail "the installed pwprotect-secret does not store and look up"
[ "$got" = 'from the prefix' ] || fail "the installed pwprotect-secret gave '$got'"

# Staged with DESTDIR, as a package is built: the staged .pc names the
# staged header, with no sysroot given.
DESTDIR=$work/stage cmake --install "$build" >/dev/null
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
staged=$(PKG_CONFIG_PATH=$work/stage$configured/$libdir/pkgconfig pkg-config --variable=includedir pwprotect)
[ -f "$staged/pwprotect/pwprotect.h" ] || fail "the staged .pc's includedir $staged holds no header"

echo "installed below a prefix: the docs' program, pkg-config, CMake and Python consumers build, run and agree with the programs"
