#!/usr/bin/env bash
# See it work without a platform account: builds brannox and the stand-in platform (release build
# only), then in a scratch folder authorizes one agent against the stand-in, runs the pool with a
# stand-in coding tool in a private tmux server, posts a message and shows the agent's terminal
# with the pointer line typed into it and the receipt once the tool marked it read. Everything it
# starts is stopped when it ends, also on Ctrl-C.
#   scripts/demo.sh            (BRANNOX_DEMO_KEEP=1 keeps the scratch folder)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" demo
bin="$root/build/release"
for p in "$bin/brannox" "$bin/brannox-standin"; do
  [ -x "$p" ] || { echo "demo: $p was not built" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brannox-demo.XXXXXX")
scratch=$(cd "$scratch" && pwd -P)
home="$scratch/home"
project="$scratch/project"
sock="$scratch/tmux.sock"
mkdir -p "$home" "$project"
standin_pid=""
pool_pid=""

say() { printf '\n== %s\n' "$*"; }

cleanup() {
  local code=$?
  trap - EXIT INT TERM
  if [ -n "$pool_pid" ] && kill -0 "$pool_pid" 2>/dev/null; then
    kill -INT "$pool_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pool_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pool_pid" 2>/dev/null || true
    wait "$pool_pid" 2>/dev/null || true
  fi
  tmux -S "$sock" -f /dev/null kill-server 2>/dev/null || true
  if [ -n "$standin_pid" ]; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  if [ "${BRANNOX_DEMO_KEEP:-}" = 1 ]; then
    echo "demo: kept $scratch" >&2
  else
    rm -rf "$scratch"
  fi
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

say "starting the stand-in platform"
"$bin/brannox-standin" --ignore-stdin >"$scratch/standin.log" 2>&1 &
standin_pid=$!
wait_for 10 grep -q '^http://127.0.0.1:' "$scratch/standin.log" || { cat "$scratch/standin.log" >&2; exit 1; }
origin=$(head -n 1 "$scratch/standin.log")
echo "stand-in platform at $origin"

# A call of the stand-in's control interface: method, path, JSON body.
control() {
  python3 - "$origin" "$1" "$2" "${3:-}" <<'EOF'
import sys, urllib.request
origin, method, path, body = sys.argv[1:5]
req = urllib.request.Request(origin + path, data=body.encode() if body else None, method=method,
                             headers={"Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=10) as r:
    sys.stdout.write(r.read().decode())
EOF
}

say "authorizing agent alice (brannox add; the device code is approved through the stand-in)"
export HOME="$home" PATH="/usr/bin:/bin" SHELL=/bin/sh
unset TMUX BRANNOX_AGENT 2>/dev/null || true
"$bin/brannox" add --host "$origin" --dir "$project" </dev/null >"$scratch/add.log" 2>&1 &
add_pid=$!
pending() { control GET /_standin/device | grep -q '"pending":true'; }
wait_for 20 pending || { cat "$scratch/add.log" >&2; exit 1; }
control POST /_standin/device/approve '{"usernames":["alice"]}' >/dev/null
if ! wait "$add_pid"; then
  cat "$scratch/add.log" >&2
  exit 1
fi
sed 's/^/  /' "$scratch/add.log"

# The stand-in coding tool: draws a composer line, records every line typed into it, and marks
# each message it is pointed at as read, as an agent reading its inbox would.
config="$project/.brannox/agents/alice.json"
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$config")
cat >"$scratch/mark_read.py" <<EOF
import json, re, sys, urllib.request
for mid in re.findall(r'\bm-[0-9]+\b', sys.argv[1]):
    body = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "mark_read", "arguments": {"message_id": mid}}}
    req = urllib.request.Request("$origin/mcp/messaging", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json",
                                          "Authorization": "Bearer $token"})
    urllib.request.urlopen(req, timeout=10).read()
EOF
cat >"$scratch/tool.sh" <<EOF
#!/bin/sh
stty -icanon
printf 'stand-in tool (it records what is typed and marks messages read)\n  ? for shortcuts\n'
while IFS= read -r line; do
  printf '%s\n' "\$line" >> '$scratch/typed.log'
  python3 '$scratch/mark_read.py' "\$line"
  printf '  (read it)\n  ? for shortcuts\n'
done
EOF
chmod 700 "$scratch/tool.sh"
python3 - "$config" "$scratch/tool.sh" "$sock" "$project" <<'EOF'
import json, os, sys
path, tool, sock, project = sys.argv[1:5]
cfg = json.load(open(path))
cfg["courier"] = {"provider": "claude", "command": tool, "session": "brannox-alice",
                  "tmux": "tmux -S %s -f /dev/null" % sock, "cwd": project}
with open(path, "w") as f:
    json.dump(cfg, f, indent=2)
    f.write("\n")
os.chmod(path, 0o600)
EOF

say "running the pool (brannox run --all)"
"$bin/brannox" run --all --dir "$project" >"$scratch/events.log" 2>"$scratch/pool.log" &
pool_pid=$!
listening() { grep -q '^listening' "$scratch/events.log" || grep -q 'listening — ' "$scratch/events.log"; }
wait_for 30 listening || { cat "$scratch/events.log" "$scratch/pool.log" >&2; exit 1; }
composer() { tmux -S "$sock" -f /dev/null capture-pane -p -t brannox-alice 2>/dev/null | grep -q '? for shortcuts'; }
wait_for 30 composer || { echo "demo: the tool's terminal did not come up" >&2; cat "$scratch/pool.log" >&2; exit 1; }
sed 's/^/  /' "$scratch/events.log"

say "posting a message from bob to alice"
control POST /_standin/messages '{"to":"alice","from":"bob","text":"Can you review the release notes?"}'
echo
delivered() { grep -q '"event":"delivered"' "$scratch/events.log"; }
wait_for 30 delivered || { cat "$scratch/events.log" "$scratch/pool.log" >&2; exit 1; }
typed() { [ -s "$scratch/typed.log" ]; }
wait_for 30 typed || { echo "demo: nothing was typed into the tool" >&2; exit 1; }

say "waiting for the receipt (the courier looks again about 15 s after a delivery)"
receipt() { grep -q '"event":"receipt"' "$scratch/events.log"; }
wait_for 60 receipt || { cat "$scratch/events.log" "$scratch/pool.log" >&2; exit 1; }

say "alice's terminal (tmux capture-pane)"
tmux -S "$sock" -f /dev/null capture-pane -p -t brannox-alice | sed -e '/^$/d' -e 's/^/  | /'

say "the pool's event lines"
grep -E '"event":"(delivered|receipt)"' "$scratch/events.log" | sed 's/^/  /'

say "what the tool read"
sed 's/^/  /' "$scratch/typed.log"
echo
echo "demo: done — stopping the pool, the tmux server and the stand-in platform"
