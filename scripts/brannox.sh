#!/usr/bin/env bash
# Sets up (packages and a release build, only what is missing) and runs brannox with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" release
exec "$root/build/release/brannox" "$@"
