#!/usr/bin/env bash
# The main job: installs what is missing, builds the release flavour and runs the example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
echo "main: the driver is not built yet; nothing to run."
