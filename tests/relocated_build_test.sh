#!/usr/bin/env bash
# The tests that run the programs as another user, or under a tmpfs over
# /var, /root or /home, with the build tree where another user cannot reach
# it and those mounts hide it: below /root (0700), below a home (0750), or
# in a 0700 folder below /var (a CI runner's workspace). They must pass
# there as they pass here, which holds when each runs copies it placed where
# every user reaches them (tests/support/reachable_programs.h).
#
#   relocated_build_test.sh PLACE SOURCE_DIR BUILD_DIR PROGRAM FILTER [PROGRAM FILTER]...
#
# PLACE is root, home or var. The test programs name the programs by the
# paths they were built with, so nothing is rebuilt or copied: in a mount
# namespace of this script's, the source and build trees are bound below
# PLACE, and the folders at their own paths become folders of symbolic
# links into PLACE. Every path the tests were built with then leads through
# PLACE, and each PROGRAM runs with its FILTER (--gtest_filter) and
# PWPROTECT_REQUIRE_ALL. Before that the script checks that the relocation
# holds: the build tree is out of pwprotect-other's reach, and a tmpfs over
# PLACE's top folder hides it.
#
# Exits 77 (skipped) when root, unshare, setpriv or the user pwprotect-other
# is missing, unless PWPROTECT_REQUIRE_ALL is set: then that is a failure.
set -euo pipefail

if [ "${1-}" != --inside ]; then
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null ||
    ! id pwprotect-other >/dev/null 2>&1 || ! unshare --mount true 2>/dev/null; then
    echo "missing on this machine: root, unshare, setpriv and the user pwprotect-other" \
      "(scripts/setup makes it)"
    [ -n "${PWPROTECT_REQUIRE_ALL:-}" ] && exit 1
    exit 77
  fi
  # The namespace's mounts need an empty folder of their own to start from;
  # it stays empty here, outside the namespace, so rmdir removes it.
  stage=$(mktemp -d /tmp/pwprotect-relocated.XXXXXX)
  trap 'rmdir "$stage"' EXIT
  status=0
  unshare --mount --propagation private "$0" --inside "$stage" "$@" || status=$?
  exit "$status"
fi

shift
stage=$1 place=$2 source=$3 build=$4
shift 4
fail() { echo "FAIL: $*" >&2; exit 1; }

# What is bound below PLACE, reached through stage until PLACE is mounted
# (PLACE may hide the trees' own paths).
mount -t tmpfs -o mode=0700 tmpfs "$stage"
trees=("$source")
case "$build/" in "$source"/*) ;; *) trees+=("$build") ;; esac
for i in "${!trees[@]}"; do
  mkdir "$stage/$i"
  mount --bind "${trees[$i]}" "$stage/$i"
done

# PLACE: a fresh tmpfs over its top folder (nothing of this machine's is
# needed there), with the folder the trees are bound below.
case "$place" in
  root) top=/root topmode=0700 base=/root/pwprotect ;;
  home) top=/home topmode=0755 base=/home/builder basemode=0750 ;;
  var) top=/var/tmp topmode=1777 base=/var/tmp/workspace basemode=0700 ;;
  *) fail "unknown place $place" ;;
esac
mount -t tmpfs -o "mode=$topmode" tmpfs "$top"
mkdir -p "$base"
chmod "${basemode:-0700}" "$base"
for i in "${!trees[@]}"; do
  mkdir "$base/$i"
  mount --bind "$stage/$i" "$base/$i"
done

# Each tree's own path: a folder of root's holding a symbolic link for each
# of its entries, into PLACE.
for i in "${!trees[@]}"; do
  own=${trees[$i]}
  mkdir -p "$own"
  mount -t tmpfs -o mode=0755 tmpfs "$own"
  for entry in "$base/$i"/* "$base/$i"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    ln -s "$entry" "$own/${entry##*/}"
  done
done
cd /

# The relocation holds: the build tree is there for root, out of the other
# user's reach, and hidden by a tmpfs over PLACE's top folder.
marker=$build/CMakeCache.txt
[ -r "$marker" ] || fail "$marker is not there after the relocation"
setpriv --reuid=pwprotect-other --regid=pwprotect-other --clear-groups test -r "$marker" &&
  fail "pwprotect-other reaches $marker below $base"
# shellcheck disable=SC2016 # the inner shell expands its own arguments
unshare --mount sh -c 'mount -t tmpfs tmpfs "$1" && test -e "$2"' sh "${top%/tmp}" "$marker" &&
  fail "a tmpfs over ${top%/tmp} leaves $marker in sight"

failed=()
while [ $# -ge 2 ]; do
  echo "== $1 --gtest_filter=$2 (the build below $base)"
  PWPROTECT_REQUIRE_ALL=1 "$1" --gtest_filter="$2" --gtest_brief=1 || failed+=("${1##*/}")
  shift 2
done
[ ${#failed[@]} -eq 0 ] || fail "with the build below $base: ${failed[*]}"
echo "all passed with the build below $base"
