#!/usr/bin/env bash
# Python's keyring on a machine with no desktop session, with Debian's
# python3-keyring and pip: without the pwprotect package keyring has no
# backend; with it, keyring lists and chooses it with no configuration, and
# set, get and del work through it; with a session bus and gnome-keyring the
# Secret Service is still chosen first; pip installs from an index on
# 127.0.0.1 that asks for Basic auth, taking the password from keyring. No
# file of the user's holds a password in the clear.
#
# Usage: python_keyring_test.sh SITE_DIR LIBRARY
#   SITE_DIR  the package as installed (build/python-site)
#   LIBRARY   the build's libpwprotect.so.1
set -euo pipefail
site=$1
library=$2
python=/usr/bin/python3  # Debian's, with Debian's keyring and pip
fail() { echo "python_keyring_test: $*" >&2; exit 1; }

for tool in "$python" lighttpd htpasswd dbus-run-session gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
"$python" -c 'import keyring, pip' 2>/dev/null || fail "python3-keyring or python3-pip is missing"

work=$(mktemp -d /tmp/pwp-keyring.XXXXXX)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The user's whole world: a home of its own, no session bus, no display.
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY PYTHONPATH PWPROTECT_CREDENTIAL
# pip's settings of this machine (its configuration files, PIP_* variables)
# are not the test's.
unset $(compgen -e | grep '^PIP_' || true)
export PIP_CONFIG_FILE=/dev/null
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config \
  XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run LANGUAGE= LC_ALL=C.UTF-8 \
  PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1 PYTHONDONTWRITEBYTECODE=1
mkdir -p -m 0700 "$HOME" "$XDG_RUNTIME_DIR"

# 1. Without the backend, as Debian ships keyring: nothing to store in.
if out=$(printf 'pw\n' | "$python" -m keyring set svc u 2>&1); then
  fail "keyring set without the backend succeeded: $out"
fi
grep -q "No recommended backend was available" <<<"$out" || fail "keyring without the backend said: $out"

# 2. With the package on the path (as python3-pwprotect installs it).
export PYTHONPATH=$site PWPROTECT_LIBRARY=$library
# The list is read whole before it is searched: grep -q stops at the match,
# and keyring's next line then fails on the closed pipe (pipefail).
backends=$("$python" -m keyring --list-backends 2>&1)
grep -qx 'pwprotect.keyring_backend.PwprotectKeyring (priority: 1)' <<<"$backends" ||
  fail "keyring --list-backends does not list the backend: $backends"
chosen=$("$python" -c 'import keyring; print(type(keyring.get_keyring()).__name__)')
[ "$chosen" = PwprotectKeyring ] || fail "keyring chose $chosen with no session"
password='kr-Pa55-4711'
printf '%s\n' "$password" | "$python" -m keyring set svc u 2>/dev/null || fail "keyring set failed"
got=$("$python" -m keyring get svc u) || fail "keyring get failed"
[ "$got" = "$password" ] || fail "keyring get gave '$got'"
"$python" -c '
import keyring
c = keyring.get_credential("svc", None)
assert (c.username, c.password) == ("u", "kr-Pa55-4711"), (c.username,)
assert keyring.get_password("svc", "other") is None
' || fail "get_credential without a username"
"$python" -m keyring del svc u || fail "keyring del failed"
if got=$("$python" -m keyring get svc u); then fail "keyring get after del gave '$got'"; fi
[ -z "$got" ] || fail "keyring get after del printed '$got'"

# 3. A desktop session: the Secret Service (gnome-keyring) stays the first
#    choice, and a password set lands there.
session_out=$(dbus-run-session -- bash -c '
  printf "unlock" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  "$1" -c "
import keyring
k = keyring.get_keyring()
names = [type(b).__module__ + \".\" + type(b).__name__ for b in getattr(k, \"backends\", [k])]
print(\" \".join(names))
"
  printf "in-the-session\n" | "$1" -m keyring set svc2 u2 2>/dev/null
  secret-tool lookup service svc2 username u2
' bash "$python" 2>/dev/null) || fail "the session rows failed: $session_out"
first=$(sed -n 1p <<<"$session_out")
case "$first" in
  "keyring.backends.SecretService.Keyring pwprotect.keyring_backend.PwprotectKeyring") ;;
  *) fail "with a session keyring asks, in order: $first" ;;
esac
[ "$(sed -n 2p <<<"$session_out")" = "in-the-session" ] || fail "the session's password is not in gnome-keyring"
"$python" -c 'import pwprotect; assert pwprotect.lookup_secret({"service": "svc2"}) is None' ||
  fail "a password set in a session went to pwprotect as well"

# 4. pip, a real consumer of keyring: an index on 127.0.0.1 asking for Basic
#    auth (lighttpd), the password only in keyring.
mkdir -p "$work/server/index/simple/demo-pkg" "$work/server/index/packages"
"$python" - "$work/server/index/packages" <<'PY'
import base64, hashlib, sys, zipfile
files = {
    "demo_pkg/__init__.py": b"VALUE = 4711\n",
    "demo_pkg-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: demo-pkg\nVersion: 1.0\n",
    "demo_pkg-1.0.dist-info/WHEEL":
        b"Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
def digest(data):
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
record = "".join(f"{name},sha256={digest(data)},{len(data)}\n" for name, data in files.items())
record += "demo_pkg-1.0.dist-info/RECORD,,\n"
with zipfile.ZipFile(sys.argv[1] + "/demo_pkg-1.0-py3-none-any.whl", "w") as wheel:
    for name, data in files.items():
        wheel.writestr(name, data)
    wheel.writestr("demo_pkg-1.0.dist-info/RECORD", record)
PY
printf '<a href="../../packages/demo_pkg-1.0-py3-none-any.whl">demo_pkg-1.0-py3-none-any.whl</a>\n' \
  >"$work/server/index/simple/demo-pkg/index.html"
index_password='idx-Pa55-0815'
htpasswd -b -c -m "$work/server/users" demo "$index_password" 2>/dev/null
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/server/lighttpd.conf" <<CONF
server.modules = ("mod_auth", "mod_authn_file", "mod_accesslog")
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$work/server/index"
server.errorlog = "$work/server/error.log"
accesslog.filename = "$work/server/access.log"
accesslog.format = "%u %s %U"
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html", ".whl" => "application/octet-stream")
auth.backend = "htpasswd"
auth.backend.htpasswd.userfile = "$work/server/users"
auth.require = ("/" => ("method" => "basic", "realm" => "index", "require" => "valid-user"))
CONF
lighttpd -D -f "$work/server/lighttpd.conf" &
server_pid=$!
for _ in $(seq 100); do
  "$python" -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  sleep 0.1
done
pip_install() {
  # Not --no-input: pip asks keyring only where it may ask the user. With
  # nothing in keyring it then asks standard input, which is empty.
  "$python" -m pip install --no-deps --target "$work/target" \
    --index-url "http://127.0.0.1:$port/simple/" demo-pkg </dev/null >"$work/pip.out" 2>&1
}
if pip_install; then fail "pip installed from the index with no password"; fi
printf '%s\n' "$index_password" | "$python" -m keyring set "127.0.0.1:$port" demo 2>/dev/null
pip_install || fail "pip through keyring failed: $(cat "$work/pip.out")"
[ -f "$work/target/demo_pkg/__init__.py" ] || fail "pip installed nothing"
# The access log is written when the server stops.
kill "$server_pid"
wait "$server_pid" || true
server_pid=
grep -q '^demo 200 /packages/demo_pkg-1.0-py3-none-any.whl$' "$work/server/access.log" ||
  fail "the index did not serve the wheel to user demo: $(cat "$work/server/access.log")"

# Nowhere in the user's files in the clear.
for secret in "$password" "$index_password" in-the-session; do
  if found=$(grep -r -a -l -F -- "$secret" "$HOME" "$XDG_RUNTIME_DIR"); then
    fail "'$secret' stands in the clear in: $found"
  fi
done
echo "keyring: no backend without the package; with it chosen on a server, the Secret Service first in a session; pip authenticated through it"
