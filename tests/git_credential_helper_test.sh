#!/usr/bin/env bash
# git-credential-pwprotect with the real git: git credential fill, approve
# and reject through the helper; a clone and a push over HTTP against git
# http-backend behind lighttpd with Basic auth on 127.0.0.1 (the first clone
# asks, the next asks nothing, a password changed on the server is erased
# and asked again); no file of the home holds the password; 20 stores at once
# leave 20 records; input git would never send is refused whole.
#
# Usage: git_credential_helper_test.sh HELPER_PROGRAM SECRET_TOOL_PROGRAM
# Each run has a home of its own (HOME, XDG_*, GIT_CONFIG_NOSYSTEM) and
# finds the helper through PATH, as `credential.helper pwprotect` finds it.
# Without git or lighttpd the script ends with 77 (skipped), unless
# PWPROTECT_REQUIRE_ALL is set: then that is a failure.
set -uo pipefail

helper=${1:?usage: git_credential_helper_test.sh HELPER_PROGRAM SECRET_TOOL_PROGRAM}
secret_tool=${2:?usage: git_credential_helper_test.sh HELPER_PROGRAM SECRET_TOOL_PROGRAM}
backend=/usr/lib/git-core/git-http-backend
lighttpd=$(PATH=$PATH:/usr/sbin:/sbin command -v lighttpd)
for need in git lighttpd curl python3; do
  if ! PATH=$PATH:/usr/sbin:/sbin command -v "$need" >/dev/null || [ ! -x "$backend" ]; then
    echo "missing on this machine: $need or $backend"
    [ -n "${PWPROTECT_REQUIRE_ALL:-}" ] && exit 1
    exit 77
  fi
done

top=$(mktemp -d /tmp/pwprotect-git-test.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$top"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
expect() {  # expect NAME ACTUAL WANTED
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1: got [$2], wanted [$3]"; fi
}

# --- a home of its own --------------------------------------------------------

bin=$top/bin
mkdir -p "$bin"
ln -s "$(readlink -f "$helper")" "$bin/git-credential-pwprotect"

# new_home NAME: a fresh home; its settings are left in the environment.
new_home() {
  export HOME=$top/$1
  mkdir -p "$HOME"
  export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config
  export XDG_CACHE_HOME=$HOME/.cache XDG_STATE_HOME=$HOME/.local/state
  export GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0
  export PATH=$bin:/usr/bin:/bin LC_ALL=C.UTF-8 LANGUAGE=
  unset GIT_ASKPASS SSH_ASKPASS CREDENTIALS_DIRECTORY STATE_DIRECTORY
  export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com
  export GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com
  git config --global credential.helper pwprotect
}

# With a path, git runs with credential.useHttpPath, which alone makes it
# send an http(s) path to its helpers.
git_path() { if [ -n "$1" ]; then git -c credential.useHttpPath=true "${@:2}"; else git "${@:2}"; fi; }

# fill PROTOCOL HOST [PATH]: what git credential fill answers, the username
# and password lines only; empty when nothing is stored (and nobody is asked).
fill() {
  {
    printf 'protocol=%s\nhost=%s\n' "$1" "$2"
    [ -n "${3:-}" ] && printf 'path=%s\n' "$3"
    printf '\n'
  } | GIT_ASKPASS= git_path "${3:-}" credential fill 2>/dev/null | grep -E '^(username|password)=' |
    tr '\n' ' '
}
approve() {  # approve PROTOCOL HOST USER PASSWORD [PATH]
  {
    printf 'protocol=%s\nhost=%s\nusername=%s\npassword=%s\n' "$1" "$2" "$3" "$4"
    [ -n "${5:-}" ] && printf 'path=%s\n' "$5"
    printf '\n'
  } | git_path "${5:-}" credential approve
}
reject() {  # reject PROTOCOL HOST USER PASSWORD
  printf 'protocol=%s\nhost=%s\nusername=%s\npassword=%s\n\n' "$1" "$2" "$3" "$4" |
    git credential reject
}

# --- fill, approve, reject ------------------------------------------------------

new_home round-trips
approve https example.com alice 's3cr=t pass'
expect "approve then fill" "$(fill https example.com)" "username=alice password=s3cr=t pass "
expect "another host finds nothing" "$(fill https example.org)" ""
expect "another protocol finds nothing" "$(fill http example.com)" ""
approve https example.com alice 'second-Pw-42'
expect "approve again replaces" "$(fill https example.com)" "username=alice password=second-Pw-42 "
reject https example.com alice 'stale'
expect "reject with another password keeps the record" "$(fill https example.com)" \
  "username=alice password=second-Pw-42 "
reject https example.com alice 'second-Pw-42'
expect "reject with its password erases" "$(fill https example.com)" ""

# The path is a record's own only with credential.useHttpPath; without it
# git sends none, and a record kept with a path serves the whole host, as
# git's credential-store serves it.
approve https paths.example alice pw-a a.git
expect "useHttpPath: the same path" "$(fill https paths.example a.git)" "username=alice password=pw-a "
expect "useHttpPath: another path finds nothing" "$(fill https paths.example b.git)" ""
expect "without useHttpPath: the host's record serves" "$(fill https paths.example)" \
  "username=alice password=pw-a "
approve https paths.example alice pw-host
expect "a store without a path replaces the record with one" "$(fill https paths.example a.git)" ""
expect "and serves the host" "$(fill https paths.example)" "username=alice password=pw-host "

# Erasing a record clears every record that has its attributes and more:
# a record kept for a path with another password must not go with it.
printf 'password=path-Pw-3\n' | "$secret_tool" store --label=x pwprotect.tool git protocol https \
  host cover.example path a.git username alice
printf 'password=host-Pw-4\n' | "$secret_tool" store --label=x pwprotect.tool git protocol https \
  host cover.example username alice
reject https cover.example alice host-Pw-4
expect "a reject keeps the record for a path with another password" \
  "$(fill https cover.example a.git)" "username=alice password=path-Pw-3 "
reject https cover.example alice path-Pw-3
expect "a reject with its password takes it; the host's stays" \
  "$(fill https cover.example a.git)$(fill https cover.example)" "username=alice password=host-Pw-4 "

# The helper itself: the fields git 2.41 and later send are kept in order and
# given back; the request's own fields are not.
printf 'protocol=https\nhost=newer.example\nusername=bob\npassword=p\npassword_expiry_utc=4102444800\nwwwauth[]=Basic realm="x"\noauth_refresh_token=tok-Refresh-77\nx-unknown=1\n' |
  git-credential-pwprotect store
expect "kept fields come back in order" \
  "$(printf 'protocol=https\nhost=newer.example\n' | git-credential-pwprotect get | tr '\n' ' ')" \
  "username=bob password=p password_expiry_utc=4102444800 oauth_refresh_token=tok-Refresh-77 x-unknown=1 "
printf 'wwwauth[]=Basic\n' | git-credential-pwprotect erase
expect "an erase that names no field erases nothing" \
  "$(printf 'protocol=https\nhost=newer.example\n' | git-credential-pwprotect get | head -1)" "username=bob"
# A record of another tool with the same attributes is never git's.
printf 'foreign-pw' | "$secret_tool" store --label=other protocol https host foreign.example username eve
expect "another tool's record does not serve git" "$(fill https foreign.example)" ""
printf 'protocol=https\nhost=foreign.example\n' | git-credential-pwprotect erase
expect "nor does git's erase reach it" \
  "$("$secret_tool" lookup protocol https host foreign.example username eve)" "foreign-pw"
expect "an operation of a later git is passed over" \
  "$(printf 'protocol=https\n' | git-credential-pwprotect frobnicate; echo "status $?")" "status 0"

# --- 20 at once -------------------------------------------------------------------

new_home parallel
pids=()
for i in $(seq 1 20); do
  approve https "host$i.example" "user$i" "password-$i" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "approve $pid"; done
found=0
for i in $(seq 1 20); do
  [ "$(fill https "host$i.example")" == "username=user$i password=password-$i " ] &&
    found=$((found + 1))
done
expect "20 parallel approves leave 20 records" "$found" 20

# --- input git never sends ---------------------------------------------------------

new_home malformed
big=$top/big
{ printf 'protocol=https\nhost=big.example\nusername=u\npassword=p\nx='; head -c 1048576 /dev/zero | tr '\0' a; printf '\n'; } >"$big"
# name | input (printf form) | what the line says
while IFS='|' read -r name input words; do
  if [ "$name" == big ]; then cat "$big"; else printf "$input"; fi >"$top/input"
  git-credential-pwprotect store <"$top/input" >"$top/out" 2>"$top/err"
  status=$?
  err=$(cat "$top/err")
  [ "$status" -ne 0 ] || fail "$name: exit status 0"
  [[ "$err" == "git-credential-pwprotect: "*"$words"* ]] || fail "$name: said [$err]"
  [ -s "$top/out" ] && fail "$name: wrote to stdout"
  [[ "$err" == *"secret-pw"* ]] && fail "$name: the report shows the password"
  expect "$name: refused, stored nothing" "$(fill https bad.example)$(fill https big.example)" ""
done <<'EOF'
no line end|protocol=https\nhost=bad.example\nusername=u\npassword=secret-pw|stops inside line 4
no equals|protocol=https\nhost=bad.example\nusername=u\npassword=secret-pw\njunk\n|Line 5 of the input from git is not of the form key=value
NUL|protocol=https\nhost=bad.example\nusername=u\npassword=secret-pw\0\n|Line 4 of the input from git holds a NUL byte
bad key|protocol=https\nhost=bad.example\nusername=u\npassword=secret-pw\n=x\n|Line 5 of the input from git has no valid key
twice|protocol=https\nhost=bad.example\nusername=u\npassword=secret-pw\nhost=x\n|Line 5 of the input from git gives a key a second time
big|-|longer than 65536 bytes
EOF
expect "in German where the user reads German" \
  "$(printf 'host=h\njunk\n' | LC_ALL=de_DE.UTF-8 LANGUAGE=de git-credential-pwprotect store 2>&1)" \
  "git-credential-pwprotect: Zeile 2 der Eingabe von git hat nicht die Form Schlüssel=Wert; nichts wurde geändert."
# A record under git's marker whose secret is not the helper's text: refused
# alone, with its own line; the others are served.
approve https good.example carol good-Pw-5
printf 'not a record' | "$secret_tool" store --label=x pwprotect.tool git protocol https \
  host damaged.example username dave
printf 'protocol=https\nhost=damaged.example\n' | git-credential-pwprotect get >"$top/out" 2>"$top/err"
expect "a damaged record: status 1" "$?" 1
expect "a damaged record: its line" "$(cat "$top/err")" \
  "git-credential-pwprotect: The stored credential for this address cannot be read; it was left as it is."
expect "a damaged record: no answer" "$(cat "$top/out")" ""
expect "a damaged record: the others are served" "$(fill https good.example)" \
  "username=carol password=good-Pw-5 "
expect "no argument: usage, status 2" "$(git-credential-pwprotect 2>&1 >/dev/null | head -1; echo "${PIPESTATUS[0]}")" \
  "usage: git-credential-pwprotect get|store|erase
2"

# --- clone and push over HTTP ------------------------------------------------------

www=$top/server
mkdir -p "$www/root" "$www/repos"
git init -q --bare "$www/repos/project.git"
git -C "$www/repos/project.git" config http.receivepack true
printf 'alice:first-Pass-9\n' >"$www/users"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$www/lighttpd.conf" <<EOF
server.modules = ("mod_auth", "mod_authn_file", "mod_alias", "mod_setenv", "mod_cgi")
server.document-root = "$www/root"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$www/error.log"
alias.url = ("/git" => "$backend")
auth.backend = "plain"
auth.backend.plain.userfile = "$www/users"
\$HTTP["url"] =~ "^/git" {
  cgi.assign = ("" => "")
  setenv.set-environment = ("GIT_PROJECT_ROOT" => "$www/repos", "GIT_HTTP_EXPORT_ALL" => "1")
  auth.require = ("" => ("method" => "basic", "realm" => "git", "require" => "valid-user"))
}
EOF
"$lighttpd" -D -f "$www/lighttpd.conf" &
server_pid=$!
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
url=http://127.0.0.1:$port/git/project.git

new_home http
# GIT_ASKPASS stands for the user at the prompt: it counts the questions and
# answers with the password the user knows now.
cat >"$top/askpass" <<EOF
#!/bin/sh
echo "\$1" >>"$top/asked"
case "\$1" in
  Username*) echo alice ;;
  *) cat "$top/typed" ;;
esac
EOF
chmod +x "$top/askpass"
export GIT_ASKPASS=$top/askpass
printf 'first-Pass-9\n' >"$top/typed"
asked() { [ -f "$top/asked" ] && wc -l <"$top/asked" || echo 0; }

git clone -q "$url" "$HOME/one" 2>/dev/null || fail "first clone"
expect "the first clone asks the user and password" "$(asked)" 2
(cd "$HOME/one" && git commit -q --allow-empty -m one && git push -q origin HEAD:main 2>/dev/null) ||
  fail "push"
git clone -q "$url" "$HOME/two" 2>/dev/null || fail "second clone"
expect "the push and the second clone ask nothing" "$(asked)" 2
expect "the second clone has the pushed commit" "$(git -C "$HOME/two" log --format=%s -1 origin/main 2>/dev/null)" one

printf 'alice:second-Pass-7\n' >"$www/users"
printf 'second-Pass-7\n' >"$top/typed"
git clone -q "$url" "$HOME/three" 2>/dev/null && fail "a clone with the stale password succeeded"
expect "the stale password is erased" "$(fill http "127.0.0.1:$port")" ""
git clone -q "$url" "$HOME/three" 2>/dev/null || fail "clone after the change"
expect "after the change git asks again" "$(asked)" 4
git clone -q "$url" "$HOME/four" 2>/dev/null || fail "clone with the new password"
expect "then asks nothing" "$(asked)" 4

# --- nothing in the clear ---------------------------------------------------------------

for home in round-trips parallel malformed http; do
  for secret in 's3cr=t pass' path-Pw-3 host-Pw-4 good-Pw-5 secret-pw second-Pw-42 pw-host password-7 first-Pass-9 second-Pass-7 tok-Refresh-77; do
    hits=$(grep -rlaF -- "$secret" "$top/$home" 2>/dev/null)
    [ -n "$hits" ] && fail "$home holds '$secret' in the clear: $hits"
  done
done
# The store folder names neither the hosts nor the users.
for word in example.com paths.example newer.example alice bob host7.example 127.0.0.1; do
  hits=$(grep -rlaF -- "$word" "$top"/*/.local/share 2>/dev/null)
  [ -n "$hits" ] && fail "the store shows '$word': $hits"
done
[ -d "$top/http/.local/share" ] || fail "no store was made where XDG_DATA_HOME points"
pass "grep of every home and store for the passwords"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
