#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes the named ones (all when none is named).
#   scripts/fuzz.sh [name...]          e.g. scripts/fuzz.sh vt jsonx
#   BRANNOX_FUZZ_SECONDS=300 scripts/fuzz.sh vt
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" fuzz
dir="$root/build/fuzz"
cmake -S "$root" -B "$dir" -DBRANNOX_FUZZ_SECONDS="${BRANNOX_FUZZ_SECONDS:-60}" >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <(ninja -C "$dir" -t targets all | sed -n 's/^\([a-z0-9_]*\)_fuzz_run:.*/\1/p' | sort -u)
fi
for n in "${names[@]}"; do
  echo "== $n" >&2
  ninja -C "$dir" "${n}_fuzz_run"
done
