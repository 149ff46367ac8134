#!/usr/bin/env bash
# Builds the benchmarks (-O2) and runs the ones named, or all of them.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" bench
cd "$root/build/bench/bench"
if [ $# -eq 0 ]; then set -- ./*_bench; fi
for b in "$@"; do "$b"; done
