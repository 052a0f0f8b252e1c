#!/usr/bin/env bash
# Checks that no two sources of a target's unity batches clash, whatever batch
# they land in: all the batched sources of each target are parsed as one
# translation unit (syntax only). A batch is a window of eight in the order of
# the sources, so adding a file moves others into new company; this finds the
# clashes before they meet. Mend a clash by sharing the helper when it is the
# same one, else by renaming it or by listing the file in its folder's
# tarnell_no_unity(...) (cmake/TarnellModules.cmake). A target of one batch is
# left to the build, which compiles just that unit. ctest runs it (unity_clashes).
# Usage: check-unity.sh [build directory (default build/asan)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/asan}
[ -e "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: build it first" >&2; exit 2; }
JOBS=${JOBS:-2} python3 - "$build" <<'PY'
import collections, json, os, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

build = sys.argv[1]
targets = collections.defaultdict(list)
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    if "/Unity/unity_" in entry["file"]:
        targets[os.path.dirname(entry["file"])].append(entry)

def check(item):
    folder, entries = item
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as unit:
        # In the sources' order, as the batches take them.
        number = lambda entry: int(entry["file"].rsplit("unity_", 1)[1].split("_")[0])
        for entry in sorted(entries, key=number):
            unit.write(open(entry["file"]).read())
    command = entries[0]["command"].split()
    if os.path.basename(command[0]) == "ccache":
        command = command[1:]
    command = [c for i, c in enumerate(command)
               if c not in ("-o", "-c") and command[i - 1] not in ("-o", "-c")]
    result = subprocess.run(" ".join(command + ["-fsyntax-only", "-w", unit.name]), shell=True,
                            capture_output=True, text=True, cwd=entries[0]["directory"])
    os.unlink(unit.name)
    errors = [line for line in result.stderr.splitlines() if " error: " in line]
    return os.path.relpath(folder, build).replace("/CMakeFiles/", ": ").removesuffix(".dir/Unity"), errors

failed = False
batched = {folder: entries for folder, entries in targets.items() if len(entries) > 1}
# The largest units first (by their sources' bytes), so that no large one
# starts last and runs alone.
def size(item):
    sources = [line.split('"')[1] for entry in item[1] for line in open(entry["file"]) if line.startswith("#include")]
    return sum(os.path.getsize(source) for source in sources)

with ThreadPoolExecutor(int(os.environ["JOBS"])) as pool:
    for target, errors in pool.map(check, sorted(batched.items(), key=size, reverse=True)):
        for line in errors:
            failed = True
            print(f"{target}: {line}")
sys.exit(1 if failed else 0)
PY
