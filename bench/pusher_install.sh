#!/bin/sh
# Installs pusher-js into the scratch folder $1 (outside the repository) unless it is there already.
# Exit 0 when it can be loaded afterwards.
set -eu
dir=$1
if [ ! -f "$dir/node_modules/pusher-js/package.json" ]; then
  command -v npm >/dev/null 2>&1 || { echo "npm is not installed" >&2; exit 1; }
  mkdir -p "$dir"
  (cd "$dir" && timeout 200 npm install --no-audit --no-fund --silent "pusher-js@8") >&2
fi
test -f "$dir/node_modules/pusher-js/package.json"
