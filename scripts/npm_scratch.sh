#!/bin/sh
# Installs an npm package into the scratch folder DIR (outside the repository) unless it is there
# already; exit 0 when it is there afterwards. For the Node.js peers of tests and benchmarks.
#   scripts/npm_scratch.sh DIR NAME VERSION
set -eu
dir=$1 name=$2 version=$3
if [ ! -f "$dir/node_modules/$name/package.json" ]; then
  command -v npm >/dev/null 2>&1 || { echo "npm is not installed" >&2; exit 1; }
  mkdir -p "$dir"
  (cd "$dir" && timeout 200 npm install --no-audit --no-fund --silent "$name@$version") >&2
fi
test -f "$dir/node_modules/$name/package.json"
