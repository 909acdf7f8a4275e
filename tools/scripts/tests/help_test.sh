#!/usr/bin/env bash
# Every tool and script answers --help with its usage on standard output and
# exit status 0, doing nothing else.
#   help_test.sh <build folder> <source folder>
set -uo pipefail
build=$1 src=$2
failed=0
tools=(
  "$build/tools/apo-host/apo-host" "$build/tools/rpc-client/kiv-rpc-client"
  "$build/tools/tuning-check/kiv-tuning-check" "$build/tools/endpoint-store/kiv-endpoint-store"
  "$build/tools/platform-config/kiv-platform-config" "$build/tools/osl-apo-host/osl-apo-host"
  "/usr/bin/python3 $src/tools/apo-host/hub-effect.py" "/usr/bin/python3 $src/tools/scripts/build-cost.py"
  "/usr/bin/python3 $src/tools/scripts/demo-summary.py" "/usr/bin/python3 $src/samples/audio/make-music.py"
  "bash $src/tools/scripts/demo.sh" "bash $src/tools/scripts/test.sh" "bash $src/tools/scripts/install-deps.sh"
  "bash $src/tools/scripts/readme-recipes.sh" "bash $src/bench/run" "bash $src/tools/limiter-compare/run"
)
# Built only by hand (it needs LV2 packages): checked where it is there.
[ -x "$build/tools/limiter-compare/kiv-limiter-compare" ] && tools+=("$build/tools/limiter-compare/kiv-limiter-compare")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in "${tools[@]}"; do
  # shellcheck disable=SC2086
  (cd "$work" && KIV_SYSTEM_ROOT="$work/root" $tool --help > "$work/out" 2> "$work/err")
  code=$?
  if [ "$code" -ne 0 ] || [ ! -s "$work/out" ] || [ -s "$work/err" ] || grep -q Traceback "$work/out"; then
    echo "FAIL: $tool --help: exit $code; stdout: $(head -c 300 "$work/out"); stderr: $(head -c 300 "$work/err")"
    failed=1
  fi
  if [ -n "$(ls -A "$work" | grep -v '^out$\|^err$')" ]; then
    echo "FAIL: $tool --help left $(ls -A "$work")"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "every tool answers --help"
exit "$failed"
