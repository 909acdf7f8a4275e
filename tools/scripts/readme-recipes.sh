#!/usr/bin/env bash
# Runs the README's recipes as they are written: every indented command block
# between its headings "## Your own audio" and "## Layout", in order, in one
# shell in the project folder, stopping at the first command that fails.
# Each command is printed as the README writes it ("$ " first), then what it
# printed.
#   readme-recipes.sh [<build folder>]
# With a build folder other than build/release (the main job's), the recipes'
# "build/release" is read as that folder; their /tmp/kiv is a fresh folder.
set -euo pipefail
. "$(dirname "$0")"/lib/usage.sh
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build/release}" && pwd)
work="$(mktemp -d)"
trap 'kill -TERM "$(cat "$work"/hub.pid 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
script="$work"/recipes.sh
/usr/bin/python3 - README.md "$build" "$work" > "$script" <<'PY'
import re
import shlex
import sys
readme, build, work = sys.argv[1:4]
lines = open(readme).read().splitlines()
start = lines.index("## Your own audio")
end = lines.index("## Layout")
block = []


def run(command):
    """The command's lines as written, then the command as it runs here."""
    print("printf '%%s\\n' %s" % " ".join(shlex.quote(("$ " if i == 0 else "  ") + line)
                                          for i, line in enumerate(command)))
    print(re.sub(r"(\$PWD/)?build/release", build, "\n".join(command)).replace("/tmp/kiv", work + "/kiv"))


print("set -euo pipefail")
for line in lines[start:end] + [""]:
    if line.startswith("    "):
        block.append(line[4:])
    elif block and line.strip() == "":
        command = []
        for text in block:
            command.append(text)
            if not text.endswith("\\"):
                run(command)
                command = []
        # The hub the recipes started: stopped by the trap if a later one fails.
        print('[ -z "${hub_pid:-}" ] || echo "$hub_pid" > %s/hub.pid' % work)
        block = []
PY
echo "-- the README's recipes (build/release is $build here, /tmp/kiv a fresh $work/kiv)"
bash "$script"
echo "-- the README's recipes ran"
