#!/bin/sh
# Installs the MCP TypeScript SDK into the scratch folder $1 (outside the repository) unless it is
# there already. Exit 0 when the SDK can be loaded afterwards.
set -eu
dir=$1
if [ ! -f "$dir/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
  command -v npm >/dev/null 2>&1 || { echo "npm is not installed" >&2; exit 1; }
  mkdir -p "$dir"
  (cd "$dir" && timeout 200 npm install --no-audit --no-fund --silent "@modelcontextprotocol/sdk@1") >&2
fi
test -f "$dir/node_modules/@modelcontextprotocol/sdk/package.json"
