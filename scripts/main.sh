#!/usr/bin/env bash
# The main job: installs what is missing, builds what it runs in the release
# flavour (the driver, its setup library, the bundled test server and the
# example application), starts the test server on loopback and connects to it
# through unixODBC with the example application and with isql
# (scripts/run-example.sh).
# What it touches: the Debian packages it lacks are installed system-wide with
# apt-get (scripts/setup.sh; as root, or through sudo); the build goes into
# build/release of this checkout (and ccache's cache, where ccache is
# installed); the ODBC configuration (odbcinst.ini, odbc.ini) and the test
# server's files are in a temporary directory, removed at the end, and the test
# server listens on a free port of 127.0.0.1 until then. The machine's own ODBC
# configuration is neither read nor written.
# JOBS=N limits the build to N compiler jobs (default: one per processor).
# Usage: main.sh [connection string]   (default "DSN=Tarnell;UID=...;PWD=...")
#        main.sh -h | --help             (prints this)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/usage.sh" 0 1 "$@"
"$root/scripts/setup.sh"
TARGET="Tarnell TarnellSetup tds-test-server tarnell_example" "$root/scripts/build.sh" release
"$root/scripts/run-example.sh" "$root/build/release" "$@"
