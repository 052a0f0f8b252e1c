#!/usr/bin/env bash
# Configures and builds one flavour: `release` (plain, for the main job and
# benchmarks), `asan` (AddressSanitizer + UBSan, for the tests), `tsan`
# (ThreadSanitizer, for the tests labelled "concurrency"), `package` (plain,
# the installed prefix /usr, only the driver, its setup library and the dialog
# program: what `cpack` packs), `fuzz`
# (clang, libFuzzer + ASan + UBSan: the fuzz targets only; see fuzz/README.md) or
# `clang` (every source the fuzz flavour compiles, by clang with warnings as errors
# and without the sanitizers: the test command's check that the fuzz flavour still
# builds with its compiler).
set -euo pipefail
flavour=${1:-release}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/$flavour"

# The flavours CI builds (scripts/test.sh: asan, package, tsan) fail on a
# compiler warning; release, the main job's, only reports it (docs/architecture.md).
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=Release -DTARNELL_SANITIZE=OFF -DTARNELL_BENCH=ON -DTARNELL_WERROR=OFF) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DTARNELL_SANITIZE=ON -DTARNELL_WERROR=ON) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNELL_TSAN=ON -DTARNELL_WERROR=ON) ;;
  # Only what the package holds; its install step builds nothing else (cpack).
  package) opts=(-DCMAKE_BUILD_TYPE=Release -DTARNELL_SANITIZE=OFF -DTARNELL_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
                 -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DTARNELL_WERROR=ON)
           TARGET=${TARGET:-Tarnell TarnellSetup tarnell_dsn_dialog} ;;
  fuzz)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNELL_SANITIZE=ON -DTARNELL_LIBFUZZER=ON -DTARNELL_TESTS=OFF
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
           TARGET=${TARGET:-fuzz_targets} ;;
  clang)   opts=(-DCMAKE_BUILD_TYPE=Release -DTARNELL_SANITIZE=OFF -DTARNELL_LIBFUZZER=ON -DTARNELL_TESTS=OFF
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARNELL_WERROR=ON)
           TARGET=${TARGET:-fuzz_targets} ;;
  *) echo "usage: $0 [release|asan|tsan|package|fuzz|clang]" >&2; exit 2 ;;
esac

# Paths relative to the checkout, so other clones and worktrees share cache hits.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
cmake -S "$root" -B "$build" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" ${TARGET:+--target $TARGET}
