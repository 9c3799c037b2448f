#!/usr/bin/env bash
# pwprotect-secret beside secret-tool: one table of script lines, run once
# with TOOL=secret-tool (libsecret-tools, in a D-Bus session of its own with
# gnome-keyring's secret service, its keyring unlocked) and once with
# TOOL=pwprotect-secret (a home of its own, no D-Bus), each side from an
# empty store, row after row. Each row's stdout, stderr and exit status are
# compared as the row's kind says:
#
#   same     stdout, exit status and stderr are the same (stderr with the
#            program's name made TOOL and the "TOOL: " in front of a line
#            dropped: secret-tool writes a few of its lines without it)
#   usage    the same exit status and stdout, and the same first line on
#            stderr; the usage text after it is each program's own
#   search   the same exit status; stdout the same once both are put in the
#            form below (search_form), and the same attribute lines, which
#            secret-tool 0.20 writes to stderr and ours with their record
#   one      the same exit status, and one record shown on each side (a
#            search without --all that more than one record matches)
#   pick     the same exit status; each side gives one of the secrets the
#            row's comment names first ("# x|y: why")
#   explains the same exit status and stdout; secret-tool says nothing on
#            stderr, pwprotect-secret gives the library's line for it
#   help     exit status 0 and help on stdout on both sides, each its own
#   ownhelp  secret-tool answers --help as an error (status 2, usage on
#            stderr); pwprotect-secret as the other programs answer it
#            (status 0, the usage text and the version on stdout)
#
# A row that is not "same" says why it differs in its comment. Everything
# but the table goes to stdout as a table too: the row, its kind and what
# came of it; the sides' outputs are shown for a row that fails.
#
#   secret_tool_compare_test.sh PWPROTECT_SECRET PTY_RUN
#
# PTY_RUN is tests/support/pty_run.py, for the rows that type at a terminal.
# Exits 77 (skipped) when secret-tool, gnome-keyring, dbus-run-session or
# python3 is missing, unless PWPROTECT_REQUIRE_ALL is set: then that is a
# failure.
set -euo pipefail

# The table. A row: its kind, then the line sh runs; $TOOL is the program,
# $PTY the pseudo terminal runner. Rows run in order, on one store per side.
rows() {
  cat <<'EOF'
same     printf 'abc' | $TOOL store --label=One a 1
same     $TOOL lookup a 1
same     printf 'abc\n' | $TOOL store --label=Two a 2 b x
same     $TOOL lookup a 2
same     $TOOL lookup b x a 2
same     $TOOL lookup a 2 b y
same     $TOOL lookup b x
same     printf 'new\n\n' | $TOOL store --label=Two-again b x a 2
same     $TOOL lookup a 2 b x
search   $TOOL search a 2   # item paths, times, order, attributes on stderr, never the secret: search_form
same     printf '' | $TOOL store --label Empty a 3
same     $TOOL lookup a 3
same     $TOOL lookup a 9
same     $TOOL search a 9
same     $TOOL clear a 9
same     $TOOL clear a 3
same     $TOOL lookup a 3
same     printf 'a\r\nb\n' | $TOOL store -l CRLF a 4
same     $TOOL lookup a 4 | od -An -c
same     printf 'a\000b' | $TOOL store --label=Nul a 5
same     $TOOL lookup a 5 | od -An -c
same     printf '\377\376' | $TOOL store --label=Bytes a 6
same     $TOOL lookup a 6 | od -An -c
same     printf 'Grüße' | $TOOL store --label='Größe' ort Köln
same     $TOOL lookup ort Köln
search   $TOOL search ort Köln   # item paths, times, order, attributes on stderr, never the secret: search_form
same     printf 'x' | $TOOL store --label=X k v n 1
same     printf 'y' | $TOOL store --label=Y k v n 2
pick     $TOOL lookup k v   # x|y: secret-tool gives the match the service lists first, ours the most recently modified
one      $TOOL search k v   # one record each: the one the service lists first, ours the most recently modified
search   $TOOL search --all k v   # item paths, times, order, attributes on stderr, never the secret: search_form
search   $TOOL search k v --all --unlock   # item paths, times, order, attributes on stderr, never the secret: search_form
same     $TOOL clear k v
same     $TOOL lookup k v
same     printf 'twice' | $TOOL store --label=Twice d 1 d 2
same     $TOOL lookup d 2
same     $TOOL lookup d 1
same     $TOOL lookup d 1 d 2
same     printf 'v' | $TOOL store --label=Schema xdg:schema my.schema s 1
search   $TOOL search s 1   # item paths, times, order, attributes on stderr, never the secret: search_form
same     printf 'late' | $TOOL store a 7 --label=Late
same     $TOOL lookup -- a 7
same     printf 'dash' | $TOOL store --label=Dash -- a -7
same     $TOOL lookup -- a -7
same     $TOOL lookup a ''
same     printf 'e' | $TOOL store --label= a 8
same     $TOOL lookup a 8
explains $TOOL lookup '' 1   # secret-tool finds nothing; the library refuses an empty name and says so
same     $PTY 'typed\n' $TOOL store --label=Typed a tty
same     $TOOL lookup a tty
same     $PTY '' $TOOL lookup a tty
same     $PTY 'typed again\n' sh -c '$TOOL store --label=Typed a tty 2>/dev/null'
same     $TOOL lookup a tty
usage    $TOOL   # the usage texts differ: secret-tool's names lock, ours ends with the version
usage    $TOOL bogus a 1   # the usage texts differ
usage    $TOOL store a 1   # the usage texts differ
usage    $TOOL store a 1 --label   # the usage texts differ
usage    $TOOL lookup   # the usage texts differ
usage    $TOOL lookup a   # the usage texts differ
usage    $TOOL lookup a 1 b   # the usage texts differ
usage    $TOOL search --all   # the usage texts differ
usage    $TOOL clear   # the usage texts differ
usage    $TOOL lookup a -x   # the usage texts differ
help     $TOOL lookup --help   # secret-tool shows GLib's option help, ours the usage text
ownhelp  $TOOL --help   # secret-tool takes --help for an error; ours answers as the other programs do
EOF
}

# A search's records in one form: the secret gone (secret-tool shows it,
# all its lines up to "created = "; ours never), the item path's number
# (secret-tool's item in the collection, ours the match's place) and the
# times made placeholders once they have the right form, the schema line
# secret-tool adds of itself gone, the attribute lines gone (secret-tool
# 0.20 writes them to stderr, ours with their record: compared apart,
# attribute_lines), and the records in one order (secret-tool shows them in
# the service's order, ours most recently modified first).
search_form() {
  python3 -c '
import re, sys
records, record, secret = [], None, False
for line in sys.stdin.read().split("\n"):
    if re.fullmatch(r"\[/\d+\]", line):
        record = ["[/#]"]; records.append(record); secret = False; continue
    if line.startswith("secret = "):
        secret = True; continue
    if line.startswith("created = "):
        secret = False
    if secret or line == "" or line.startswith("attribute.") or \
       line == "schema = org.freedesktop.Secret.Generic":
        continue
    line = re.sub(r"^(created|modified) = \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", r"\1 = TIME", line)
    if record is None:
        record = []; records.append(record)
    record.append(line)
print("\n--\n".join(sorted("\n".join(r) for r in records)))
'
}

# The attribute lines of a search's output, sorted.
attribute_lines() {
  grep '^attribute\.' | LC_ALL=C sort || true
}

# stderr with both programs' names made TOOL and "TOOL: " in front of a line
# dropped.
error_form() {
  sed -e 's/pwprotect-secret/TOOL/g; s/secret-tool/TOOL/g; s/^TOOL: //'
}

# Runs every row with TOOL=$1 into the folder $2: <n>.out, <n>.err, <n>.rc.
run_rows() {
  local tool=$1 dir=$2 n=0 kind line
  mkdir -p "$dir"
  while read -r kind line; do
    n=$((n + 1))
    set +e
    TOOL=$tool PTY=$pty timeout 30 sh -c "$line" <"$empty" >"$dir/$n.out" 2>"$dir/$n.err"
    echo $? >"$dir/$n.rc"
    set -e
  done < <(rows)
}

if [ "${1:-}" = --secret-tool-side ]; then
  # Inside the D-Bus session: gnome-keyring's secret service with a login
  # keyring made and unlocked with a password given on stdin, then the rows.
  pty=$3 empty=/dev/null
  printf 'compare' | gnome-keyring-daemon --unlock --daemonize --components=secrets >/dev/null 2>&1
  if ! printf 'probe' | secret-tool store --label=probe probe 1 || ! secret-tool clear probe 1; then
    echo "FAIL: secret-tool cannot store in the D-Bus session's keyring" >&2
    exit 1
  fi
  run_rows secret-tool "$2"
  exit 0
fi

ours=$1 pty=$2
for need in secret-tool gnome-keyring-daemon dbus-run-session python3; do
  if ! command -v "$need" >/dev/null; then
    echo "missing on this machine: $need"
    [ -n "${PWPROTECT_REQUIRE_ALL:-}" ] && exit 1
    exit 77
  fi
done

work=$(mktemp -d /tmp/pwprotect-secret-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
empty=/dev/null
export LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC
unset LANGUAGE XDG_DATA_HOME STATE_DIRECTORY CREDENTIALS_DIRECTORY DISPLAY WAYLAND_DISPLAY \
  DBUS_SESSION_BUS_ADDRESS

# secret-tool's side: a home and runtime folder of its own.
(
  export HOME=$work/theirs/home XDG_RUNTIME_DIR=$work/theirs/run
  export XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache XDG_DATA_HOME=$HOME/.local/share
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 0700 "$XDG_RUNTIME_DIR"
  dbus-run-session -- bash "$0" --secret-tool-side "$work/theirs/rows" "$pty" 2>"$work/session.log"
) || { cat "$work/session.log" >&2; echo "FAIL: the secret-tool side did not run" >&2; exit 1; }

# Ours: a home of its own, no D-Bus session anywhere.
(
  export HOME=$work/ours/home
  mkdir -p "$HOME"
  run_rows "$ours" "$work/ours/rows"
)

t=$work/theirs/rows o=$work/ours/rows
failed=0 n=0
printf '%-4s %-8s %-6s %s\n' row kind result line
while read -r kind line; do
  n=$((n + 1))
  rc_t=$(cat "$t/$n.rc") rc_o=$(cat "$o/$n.rc")
  ok=1
  case $kind in
    same)
      [ "$rc_t" = "$rc_o" ] && cmp -s "$t/$n.out" "$o/$n.out" &&
        [ "$(error_form <"$t/$n.err")" = "$(error_form <"$o/$n.err")" ] || ok=0 ;;
    usage)
      [ "$rc_t" = "$rc_o" ] && cmp -s "$t/$n.out" "$o/$n.out" &&
        [ "$(error_form <"$t/$n.err" | head -n 1)" = "$(error_form <"$o/$n.err" | head -n 1)" ] || ok=0 ;;
    search)
      [ "$rc_t" = "$rc_o" ] && [ ! -s "$o/$n.err" ] && ! grep -q '^secret = ' "$o/$n.out" &&
        [ "$(search_form <"$t/$n.out")" = "$(search_form <"$o/$n.out")" ] &&
        [ "$(attribute_lines <"$t/$n.err")" = "$(attribute_lines <"$o/$n.out")" ] || ok=0 ;;
    one)
      [ "$rc_t" = "$rc_o" ] && [ "$(grep -c '^\[/' "$t/$n.out")" = 1 ] &&
        [ "$(grep -c '^\[/' "$o/$n.out")" = 1 ] && ! grep -q '^secret = ' "$o/$n.out" || ok=0 ;;
    pick)
      # The secrets either side may give stand first in the row's comment:
      # "# x|y: why".
      choices=${line#*# } choices=${choices%%:*}
      [ "$rc_t" = "$rc_o" ] && [ ! -s "$t/$n.err" ] && [ ! -s "$o/$n.err" ] &&
        grep -qxF -e "$(cat "$t/$n.out")" <(tr '|' '\n' <<<"$choices") &&
        grep -qxF -e "$(cat "$o/$n.out")" <(tr '|' '\n' <<<"$choices") || ok=0 ;;
    explains)
      [ "$rc_t" = "$rc_o" ] && cmp -s "$t/$n.out" "$o/$n.out" && [ ! -s "$t/$n.err" ] &&
        [ "$(wc -l <"$o/$n.err")" = 1 ] && grep -q '^pwprotect-secret: ' "$o/$n.err" || ok=0 ;;
    help)
      [ "$rc_t" = 0 ] && [ "$rc_o" = 0 ] && [ -s "$t/$n.out" ] && [ -s "$o/$n.out" ] &&
        [ ! -s "$t/$n.err" ] && [ ! -s "$o/$n.err" ] || ok=0 ;;
    ownhelp)
      [ "$rc_t" = 2 ] && [ ! -s "$t/$n.out" ] && grep -q '^usage: secret-tool' "$t/$n.err" &&
        [ "$rc_o" = 0 ] && [ ! -s "$o/$n.err" ] && grep -q '^usage: pwprotect-secret' "$o/$n.out" &&
        tail -n 1 "$o/$n.out" | grep -q '^pwprotect-secret [0-9.]*, ' || ok=0 ;;
    *) echo "FAIL: row $n has no kind the test knows: $kind" >&2; exit 1 ;;
  esac
  if [ "$ok" = 1 ]; then
    printf '%-4s %-8s %-6s %s\n' "$n" "$kind" ok "$line"
  else
    failed=$((failed + 1))
    printf '%-4s %-8s %-6s %s\n' "$n" "$kind" FAIL "$line"
    for side in theirs ours; do
      d=$work/$side/rows
      echo "  $side: status $(cat "$d/$n.rc")"
      echo "  $side stdout:"; sed 's/^/    /' "$d/$n.out" | cat -A | head -n 20
      echo "  $side stderr:"; sed 's/^/    /' "$d/$n.err" | head -n 10
    done
  fi
done < <(rows)
echo "$n rows, $failed failed"
[ "$failed" = 0 ]
