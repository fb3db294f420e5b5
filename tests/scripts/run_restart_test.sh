#!/usr/bin/env bash
# ./scripts/run as an operator runs it, on a program already built and a folder of its own:
# "Start the store again" on the settings page brings the store back under the script, the log
# says the page asked, Ctrl-C then ends it all, and a command's standard output is the
# command's alone. A second run beside it says what its own store said, and no banner.
# Usage: run_restart_test.sh <ostrel-store>
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
script_pid=
cleanup() {
  if [ -n "$script_pid" ] && kill -0 "$script_pid" 2>/dev/null; then
    # The store the script started, so that it does not outlive a script ended by force.
    stores=$(pgrep -P "$script_pid" -f "ostrel-store --config" || true)
    kill -INT "$script_pid" 2>/dev/null || true
    for _ in $(seq 1 150); do kill -0 "$script_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$script_pid" 2>/dev/null || true
    for s in $stores; do kill -KILL "$s" 2>/dev/null || true; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- script's standard error:" >&2; cat "$work/err" >&2 || true; exit 1; }

# Polls `$@` until it succeeds, for up to 60 seconds.
until_true() {
  for _ in $(seq 1 600); do "$@" && return 0; sleep 0.1; done
  return 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
store_port=$(free_port)
page_port=$(free_port)
home="$work/local"
mkdir -p "$home"
conf="$home/ostrel-store.conf"
ln "$exe" "$home/ostrel-store" 2>/dev/null || cp "$exe" "$home/ostrel-store"
"$home/ostrel-store" --config "$conf" config init here >/dev/null
rm -f "$home/ostrel-store"
phc=$("$exe" hash-password "correct horse")
python3 - "$conf" "$store_port" "$page_port" "$phc" <<'PY'
import re, sys
path, store, page, phc = sys.argv[1:]
text = open(path).read()
text = text.replace("listen = '0.0.0.0:8484'", "listen = '127.0.0.1:%s'" % store)
text = text.replace("listen = '127.0.0.1:8485'\nuser = ''\npassword_phc = ''",
                    "listen = '127.0.0.1:%s'\nuser = 'admin'\npassword_phc = '%s'" % (page, phc))
# No look at an archive from a test.
text = re.sub(r"(?m)^feed = .*$", "feed = ''", text)
open(path, "w").write(text)
PY
grep -q "127.0.0.1:$page_port" "$conf" || fail "the page's port was not set in $conf"

# A command: its standard output alone is what it prints.
OSTREL_RUN_EXE="$exe" OSTREL_RUN_HOME="$home" "$here/scripts/run" report --json 2>/dev/null | python3 -m json.tool >/dev/null ||
  fail "./scripts/run report --json did not print JSON alone"

# With job control on, the script is started as from a terminal: Ctrl-C (SIGINT) is not
# ignored in it, as it would be in a plain background job.
set -m
OSTREL_RUN_EXE="$exe" OSTREL_RUN_HOME="$home" "$here/scripts/run" >"$work/out" 2>"$work/err" &
script_pid=$!
set +m
page="http://127.0.0.1:$page_port"
answers() { curl -s -o /dev/null --max-time 2 "$page/login"; }
until_true answers || fail "the settings page did not come up"
first=$(pgrep -P "$script_pid" -f "ostrel-store --config" | head -1)
banner="  Settings page:   http://127.0.0.1:$page_port"
until_true grep -q "$banner" "$work/err" || fail "the first run printed no banner"

# A second run on the same folder finds the first store's page listening: its own store ends
# saying so, and the script with it, without a banner for a store not up.
OSTREL_RUN_EXE="$exe" OSTREL_RUN_HOME="$home" timeout 60 "$here/scripts/run" >"$work/out2" 2>"$work/err2" && rc=0 || rc=$?
[ "$rc" = 1 ] || fail "a second run ended with $rc: $(cat "$work/err2")"
grep -q "Error: listening for the settings page on 127.0.0.1:$page_port" "$work/err2" ||
  fail "a second run did not say what its store said: $(cat "$work/err2")"
! grep -q "Settings page:" "$work/err2" || fail "a second run printed the banner: $(cat "$work/err2")"

curl -s -o /dev/null -c "$work/jar" -H "Origin: $page" --data "user=admin&password=correct+horse" "$page/login" ||
  fail "could not sign in"
status=$(curl -s -o /dev/null -w '%{http_code}' -b "$work/jar" -H "Origin: $page" --data "" "$page/restart")
[ "$status" = 200 ] || fail "POST /restart answered $status"

restarted() { grep -q "The store stopped to be started again; starting it again." "$work/err"; }
until_true restarted || fail "the script did not start the store again"
back() {
  local now
  now=$(pgrep -P "$script_pid" -f "ostrel-store --config" | head -1)
  [ -n "$now" ] && [ "$now" != "$first" ] && answers
}
until_true back || fail "the store did not come back under the script"
kill -0 "$script_pid" || fail "the script ended"
grep -q "the settings page asked for the store to be started again" "$work/err" || fail "the log does not say the page asked"
grep -q "Stopped at the settings page's request" "$work/out" || fail "the store did not say why it stopped"

# Ctrl-C stops the store in order, and the script with it.
kill -INT "$script_pid"
ended() { ! kill -0 "$script_pid" 2>/dev/null; }
until_true ended || fail "Ctrl-C did not end the script"
wait "$script_pid" && rc=0 || rc=$?
script_pid=
[ "$rc" = 0 ] || fail "the script ended with $rc after Ctrl-C"
echo "scripts/run started the store again after the page asked, and stopped on Ctrl-C"
