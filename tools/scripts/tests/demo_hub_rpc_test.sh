#!/usr/bin/env bash
# A main-job step's hub (demo.d/27-hub-service.sh, through lib/job.sh) starts
# its RPC server as an installed hub does, from an output folder deep enough
# that a socket below it would not fit a Unix socket's path: standard error
# stays free of the hub's "RPC server did not start" and the event log of a
# failed RPC start; the root stays in the step's folder with its capability
# file, and the short link to it is gone when the step ends.
#   demo_hub_rpc_test.sh <build folder> <source folder>
set -uo pipefail
build="$(cd "$1" && pwd)" src="$(cd "$2" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
out="$work"/$(printf 'deep%.0s' {1..30})
mkdir -p "$out"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
bash "$src"/tools/scripts/demo.d/27-hub-service.sh "$build" "$out" > "$work"/stdout.txt 2> "$work"/stderr.txt ||
  fail "the step failed: $(cat "$work"/stdout.txt "$work"/stderr.txt)"
[ -s "$work"/stderr.txt ] && fail "the step's standard error: $(cat "$work"/stderr.txt)"
root="$out"/hub-service/root
grep -s "RPC server failed" "$root"/Windows/System32/winevt/Logs/Application.log && fail "the event log has a failed RPC start"
grep -qx "uid $(id -u)" "$root"/Windows/System32/config/capabilities/Tanvo.kivAudioSettings_k8m3qwzpn2v4x ||
  fail "no capability file for uid $(id -u) in the step's root"
[ -s "$root/Windows/System32/services/KIV Hub Service.log" ] || fail "the step's root holds no status reports"
# Other tests' steps make links of their own meanwhile: only one to this
# step's folder counts.
for link in /tmp/kiv-root.*/root; do
  case "$(readlink "$link" 2>/dev/null)" in "$out"/*) fail "a link to the root was left in /tmp: $link" ;; esac
done
[ "$failed" -eq 0 ] && echo "the step's hub serves RPC and says nothing on standard error"
exit "$failed"
