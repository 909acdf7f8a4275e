#!/usr/bin/env bash
# hub_stage (tools/scripts/demo.d/lib/hub.sh) stages the plug-ins the build's
# list names, each once, and nothing else of the build tree (older staged
# copies, other libraries of the same pattern); without the list it says so.
#   hub_stage_test.sh <source folder>
set -euo pipefail
src="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build="$work"/build out="$work"/build/demo install="$work"/build/demo/hub
export KIV_SYSTEM_ROOT="$work"/root
mkdir -p "$build"/effect "$build"/other "$out"/old/sdks
for name in kiv-one-definition-shared.so kiv-one-compiler-shared.so translator.so KivUserSettingsPlugin.so; do
  echo "$name" > "$build"/effect/"$name"
done
echo stale > "$build"/other/kiv-stale-definition-shared.so
echo stale > "$out"/old/sdks/kiv-one-definition-shared.so
# shellcheck source=../demo.d/lib/hub.sh
. "$src"/tools/scripts/demo.d/lib/hub.sh
failed=0
fail() { echo "FAIL: $*"; failed=1; }
if hub_stage 2> "$work"/err; then fail "hub_stage without a list succeeded"; fi
grep -q "no list of the hub's plug-ins at $build/hub-plugins.txt" "$work"/err || fail "without a list: $(cat "$work"/err)"
printf 'sdks %s\nsdks %s\ntranslators %s\nUserSettingsPlugin %s\n' "$build"/effect/kiv-one-definition-shared.so \
  "$build"/effect/kiv-one-compiler-shared.so "$build"/effect/translator.so "$build"/effect/KivUserSettingsPlugin.so \
  > "$build"/hub-plugins.txt
hub_stage
staged=$(cd "$install" && find sdks translators UserSettingsPlugin Release -type f | sort | tr '\n' ' ')
[ "$staged" = "Release/kiv-one-definition-shared.so UserSettingsPlugin/KivUserSettingsPlugin.so sdks/kiv-one-compiler-shared.so sdks/kiv-one-definition-shared.so translators/translator.so " ] ||
  fail "staged: $staged"
[ "$(cat "$install"/sdks/kiv-one-definition-shared.so)" = kiv-one-definition-shared.so ] || fail "the build's own library"
[ "$install"/Release/kiv-one-definition-shared.so -ef "$install"/sdks/kiv-one-definition-shared.so ] ||
  fail "Release/ holds a second copy, not a link"
[ "$failed" -eq 0 ] && echo ok
exit "$failed"
