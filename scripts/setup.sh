#!/usr/bin/env bash
# Installs what the build needs (only what is missing), then configures and builds.
#   scripts/setup.sh release   -> build/release (plain -O2)
#   scripts/setup.sh demo      -> build/release, only brannox and the stand-in platform (scripts/demo.sh)
#   scripts/setup.sh test      -> build/test (sanitizers, warnings as errors, tests)
#   scripts/setup.sh bench     -> build/bench (-O2 with the benchmarks)
#   scripts/setup.sh fuzz      -> build/fuzz (clang, the libFuzzer targets)
#   scripts/setup.sh strict    -> build/strict (the release build with warnings as errors; the
#                                 sources checked against .clang-format)
#   scripts/setup.sh tsa       -> build/tsa (clang -Wthread-safety -Werror, tests included; built, not run)
set -euo pipefail

flavour=${1:-release}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build_packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libwslay-dev libssl-dev libre2-dev libfmt-dev
  libdouble-conversion-dev libcpp-httplib-dev libtomlplusplus-dev unicode-data python3
)
runtime_packages=(tmux ca-certificates)
test_packages=(libgtest-dev libgmock-dev tinyproxy microsocks clang)
# The stand-in platform shares the tests' fakes, which report through GoogleTest.
demo_packages=(libgtest-dev libgmock-dev python3)
bench_packages=(libbenchmark-dev nlohmann-json3-dev libsimdjson-dev libvterm-dev hyperfine curl nodejs)

wanted=("${build_packages[@]}" "${runtime_packages[@]}")
case "$flavour" in
  release) ;;
  demo) wanted+=("${demo_packages[@]}") ;;
  test) wanted+=("${test_packages[@]}") ;;
  bench) wanted+=("${test_packages[@]}" "${bench_packages[@]}") ;;
  fuzz) wanted+=(clang) ;;
  strict) wanted+=(clang-format) ;;
  tsa) wanted+=("${test_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [release|demo|strict|test|bench|fuzz|tsa]" >&2; exit 64 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >&2
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# The strict build also holds the tree to the repository's formatting, so it stays formatted.
if [ "$flavour" = strict ]; then
  (cd "$root" && find cmd src testing tests bench -name '*.cpp' -o -name '*.h' -o -name '*.c' | sort |
    xargs clang-format --dry-run -Werror) || {
    echo "setup: these sources differ from .clang-format (clang-format -i <file> mends them)" >&2
    exit 1
  }
fi

dir="$root/build/$flavour"
targets=()
[ "$flavour" = demo ] && dir="$root/build/release" && targets=(--target brannox brannox-standin)
args=(-G Ninja -S "$root" -B "$dir")
case "$flavour" in
  release) args+=(-DCMAKE_BUILD_TYPE=Release -DBRANNOX_TESTS=OFF) ;;
  demo) args+=(-DCMAKE_BUILD_TYPE=Release -DBRANNOX_TESTS=OFF -DBRANNOX_STANDIN=ON) ;;
  strict) args+=(-DCMAKE_BUILD_TYPE=Release -DBRANNOX_TESTS=OFF -DBRANNOX_WERROR=ON) ;;
  test) args+=(-DCMAKE_BUILD_TYPE=Debug -DBRANNOX_SANITIZE=ON -DBRANNOX_TESTS=ON)
        # CI needs only the line tables for the sanitizers' stack traces, not the full debug
        # information, which is most of what the linker writes there.
        if [ "${CI:-}" = true ]; then args+=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1); fi ;;
  bench) args+=(-DCMAKE_BUILD_TYPE=Release -DBRANNOX_TESTS=ON -DBRANNOX_BENCH=ON) ;;
  fuzz) args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBRANNOX_TESTS=OFF
               -DBRANNOX_FUZZ=ON) ;;
  # No optimisation or debug info: it is only compiled, for the lock checks.
  tsa) args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_C_COMPILER=clang
              -DCMAKE_CXX_COMPILER=clang++ -DBRANNOX_TESTS=ON -DBRANNOX_THREAD_SAFETY=ON) ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake "${args[@]}" >&2
elif [ "$flavour" = demo ] && ! grep -q '^BRANNOX_STANDIN:BOOL=ON$' "$dir/CMakeCache.txt"; then
  # A release build made before: the stand-in is added to it.
  cmake "$dir" -DBRANNOX_STANDIN=ON >&2
fi
# An up-to-date build prints nothing, so `scripts/brannox.sh` shows only brannox's own output;
# whatever a real build prints (errors included) still goes to standard error.
if ! cmake --build "$dir" "${targets[@]}" 2>&1 |
  { grep -v -e '^ninja: Entering directory' -e 'Re-checking globbed directories\.\.\.$' \
      -e '^ninja: no work to do\.$' || true; } >&2; then
  exit 1
fi
