#!/usr/bin/env bash
# What pwprotect-secret does that secret-tool has no counterpart for
# (tests/secret_tool_compare_test.sh holds the rest): the library's
# refusals and its own, reported as the other programs report theirs, in the
# user's language and the locale's charset; the cap on the input; an output
# that fails; nothing of a secret in the clear on disk. One table; each row
# runs one line with $TOOL set, on one store, in order, and names the exit
# status, the exact stdout and a pattern (grep -E) the whole stderr must
# match, one line.
#
#   pwprotect_secret_test.sh PWPROTECT_SECRET PWPROTECT_KEYS
set -euo pipefail
tool=$1 keys=$2

work=$(mktemp -d /tmp/pwprotect-secret-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home LANG=C.UTF-8 TOOL=$tool
unset LANGUAGE LC_ALL XDG_DATA_HOME STATE_DIRECTORY CREDENTIALS_DIRECTORY
mkdir -p "$HOME"
# Keys handed over as a credential, as a service gets them: a setup that
# keeps no named secrets.
mkdir -m 0700 "$work/credentials"
(umask 077 && "$keys" status >/dev/null && "$keys" export >"$work/credentials/pwprotect-keys")
export CRED=$work/credentials WORK=$work

failed=0 n=0
# row STATUS STDOUT STDERR-PATTERN LINE
row() {
  local status=$1 out=$2 err=$3 line=$4 got_status
  n=$((n + 1))
  set +e
  sh -c "$line" </dev/null >"$work/out" 2>"$work/err"
  got_status=$?
  set -e
  if [ "$got_status" = "$status" ] && [ "$(cat "$work/out")" = "$out" ] &&
     [ "$(wc -l <"$work/err")" -le 1 ] &&
     { [ -z "$err" ] && [ ! -s "$work/err" ] || grep -qE "^($err)\$" "$work/err"; }; then
    printf '%-3s ok   %s\n' "$n" "$line"
  else
    failed=$((failed + 1))
    printf '%-3s FAIL %s\n    status %s (want %s), stdout:\n' "$n" "$line" "$got_status" "$status"
    sed 's/^/      /' "$work/out" | cat -A
    echo "    stderr:"
    sed 's/^/      /' "$work/err" | cat -A
  fi
}

row 0 '' '' 'printf s3cret-in-the-store | $TOOL store --label=Mail service mail user ana'
row 0 s3cret-in-the-store '' '$TOOL lookup service mail'
# The store holds neither the secret nor an attribute nor the label in the
# clear.
row 1 '' '' 'grep -rqa -e s3cret-in-the-store -e ana -e Mail "$HOME"'

# Input over the cap is refused whole, with the program's own line.
row 1 '' 'pwprotect-secret: The input is longer than 1048576 bytes, the most this program takes; nothing was changed\.' \
  'head -c 1048577 /dev/zero | $TOOL store --label=Big a big'
row 1 '' '' '$TOOL lookup a big'
# One byte less passes the program's cap; the record around it is then
# larger than the library keeps, and the library's line says so.
row 1 '' 'pwprotect-secret: The named secret is too large: .*' 'head -c 1048576 /dev/zero | $TOOL store --label=Big a big'
row 0 '' '' 'head -c 100000 /dev/zero | $TOOL store --label=Big a big'
row 0 '100000' '' '$TOOL lookup a big | wc -c'

# The library's refusals: its line after the program's name, status 1.
row 1 '' 'pwprotect-secret: The attributes are refused: .*' '$TOOL lookup "" 1'
row 1 '' 'pwprotect-secret: Named secrets are not kept here: .*' 'CREDENTIALS_DIRECTORY=$CRED $TOOL store --label=x a 1 </dev/null'
row 1 '' 'pwprotect-secret: Named secrets are not kept here: .*' 'CREDENTIALS_DIRECTORY=$CRED $TOOL clear service mail'
row 0 s3cret-in-the-store '' '$TOOL lookup service mail'

# In the user's language, in the locale's charset.
row 1 '' 'pwprotect-secret: Die Attribute werden abgelehnt: .*' 'LANGUAGE=de LANG=de_DE.UTF-8 $TOOL lookup "" 1'
row 2 '' 'pwprotect-secret: für den neuen Eintrag muss eine Bezeichnung angegeben werden' \
  'LANGUAGE=de LANG=de_DE.UTF-8 $TOOL store a 1 2>"$WORK/e"; s=$?; head -n 1 "$WORK/e" >&2; exit $s'
row 2 '' "pwprotect-secret: f$(printf '\374')r den neuen Eintrag muss eine Bezeichnung angegeben werden" \
  'LANGUAGE=de LC_ALL=de_DE.ISO-8859-1 $TOOL store a 1 2>"$WORK/e"; s=$?; head -n 1 "$WORK/e" >&2; exit $s'

# An output that fails is the programs' input/output report, status 1.
row 1 '' 'Exception EInOutError in Modul pwprotect-secret bei [0-9A-F]+\..' \
  '$TOOL lookup service mail >/dev/full 2>"$WORK/e"; s=$?; head -n 1 "$WORK/e" >&2; exit $s'
# --help on stdout with the version, status 0.
row 0 "pwprotect-secret $(sed -n 's/^project(pwprotect VERSION \([0-9.]*\) .*/\1/p' "$(dirname "$0")/../CMakeLists.txt"), MIT licence" '' \
  '$TOOL --help | tail -n 1'

echo "$n rows, $failed failed"
[ "$failed" = 0 ]
