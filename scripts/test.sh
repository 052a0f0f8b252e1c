#!/usr/bin/env bash
# The test command: installs what is missing, builds with the sanitizers and runs every test;
# then the concurrency tests again under ThreadSanitizer.
# What it touches: the Debian packages it lacks are installed system-wide with apt-get
# (scripts/setup.sh; as root, or through sudo); the builds go into build/asan, build/clang,
# build/package and build/tsan of this checkout (and ccache's cache); the packaging test
# installs the Debian package it built into this machine with dpkg and removes it again,
# restoring the ODBC configuration (it needs root, and is skipped without it unless
# CI=true); the other tests keep their files, ODBC configurations and servers in temporary
# directories and on loopback ports.
# JOBS=N limits the builds to N compiler jobs (default: one per processor).
# Usage: test.sh
#        test.sh -h | --help   (prints this)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/usage.sh" 0 0 "$@"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" asan
# Every source the fuzz flavour compiles, by its compiler (clang), warnings as errors,
# without the sanitizers (about 4 CPU-minutes without a cache): a break shows here.
"$root/scripts/build.sh" clang
# The Debian package the packaging test installs (tests/packaging).
"$root/scripts/build.sh" package
(cd "$root/build/package" && rm -f tarnell_*.deb && cpack -G DEB >/dev/null)
cd "$root/build/asan"
# intercept_tls_get_addr=0: GCC 12's runtime guesses the bounds of a dynamic TLS block
# from a header old glibc wrote before it; with today's glibc the guess can read
# garbage, and LeakSanitizer's exit scan then crashes ("Tracer caught signal 11").
# The driver keeps only plain values in thread-local storage, so nothing is lost.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure -j "$(nproc)" --timeout 600
# ThreadSanitizer: only the targets the "concurrency" label needs are built.
TARGET="odbc_concurrency peers_openssl peers_openssh unit_core unit_ssh unit_oledb" "$root/scripts/build.sh" tsan
cd "$root/build/tsan"
ctest --output-on-failure -L concurrency --timeout 600
