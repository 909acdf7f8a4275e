#!/usr/bin/env bash
# Installs what the main job needs, builds the Release tree and runs the main job on the
# bundled sample data. Package and build output go to log files, named on failure.
set -euo pipefail
. "$(dirname "$0")"/lib/usage.sh
cd "$(dirname "$0")/../.."
out="$PWD/build/release/demo"
logs="$PWD/build/logs"
mkdir -p "$logs"

run_logged() {  # <what> <log> <command...>
  local what=$1 log=$2
  shift 2
  echo "-- $what (log: $log)"
  if ! "$@" >"$log" 2>&1; then
    echo "failed: $what; the last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

echo "-- checking the Debian packages the build needs"
KIV_APT_LOG="$logs/apt.log" bash tools/scripts/install-deps.sh
run_logged "configuring the Release tree" "$logs/configure.log" cmake --preset release
run_logged "building the Release tree" "$logs/build.log" cmake --build --preset release -j "$(nproc)"
grep -q "warning:" "$logs/build.log" && echo "note: the build printed warnings (see $logs/build.log)"
mkdir -p "$out"

steps=(tools/scripts/demo.d/*.sh)
n=0
for step in "${steps[@]}"; do
  n=$((n + 1))
  echo
  echo "== step $n of ${#steps[@]}: $(sed -n 's/^# Step: //p' "$step")"
  bash "$step" build/release "$out"
done

echo
echo "== summary"
/usr/bin/python3 tools/scripts/demo-summary.py "$PWD/build/release/samples" "$out"
