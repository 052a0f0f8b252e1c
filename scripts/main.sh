#!/usr/bin/env bash
# The main job: installs what is missing, builds what it runs in the release
# flavour (the driver, its setup library, the bundled test server and the
# example application), starts the test server on loopback and connects to it
# through unixODBC with the example application and with isql
# (scripts/run-example.sh). Nothing outside a temporary directory is touched.
# Usage: main.sh [connection string]   (default "DSN=Tarnell;UID=...;PWD=...")
#        main.sh -h | --help             (prints this)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/usage.sh" 0 1 "$@"
"$root/scripts/setup.sh"
TARGET="Tarnell TarnellSetup tds-test-server tarnell_example" "$root/scripts/build.sh" release
"$root/scripts/run-example.sh" "$root/build/release" "$@"
