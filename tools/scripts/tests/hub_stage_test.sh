#!/usr/bin/env bash
# hub_stage (tools/scripts/demo.d/lib/hub.sh) stages the plug-ins the build's
# list names, each once, and nothing else of the build tree (older staged
# copies, other libraries of the same pattern); without the list it says so.
# Staging again keeps the current settings the last hub persisted; while a
# hub holds its instance lock under the system root (taken here by this
# shell, as the service takes it), hub_stage and hub_endpoints refuse, say
# which process runs and leave the install as it is; a lock nobody holds, the
# leftover of a hub that ended, blocks nothing.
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

settings="$install"/CurrentSettings/CurrentSettings.bin
printf 'the settings a hub persisted\n' > "$settings"
echo old > "$install"/sdks/kiv-old-definition-shared.so
hub_stage
[ "$(cat "$settings" 2>/dev/null)" = "the settings a hub persisted" ] || fail "staging again lost the current settings"
[ ! -e "$install"/sdks/kiv-old-definition-shared.so ] || fail "staging again kept an older staged plug-in"

lock="$KIV_SYSTEM_ROOT/BaseNamedObjects/Global%5CKivHubService.mutex"
mkdir -p "$(dirname "$lock")" "$KIV_SYSTEM_ROOT/Windows/System32/services"
printf '4242\t16\t4\t1\t0\t0\t0\t0\n' > "$KIV_SYSTEM_ROOT/Windows/System32/services/KIV Hub Service.status"
exec 9> "$lock"
flock -n 9 || fail "the test could not take the lock"
before=$(cd "$install" && find . -type f | sort | xargs md5sum)
for step in hub_stage hub_endpoints; do
  if "$step" 2> "$work"/err; then fail "$step succeeded while a hub runs"; fi
  grep -q "^$step: KIV Hub Service runs under $KIV_SYSTEM_ROOT as process 4242: stop it first" "$work"/err ||
    fail "$step while a hub runs said: $(cat "$work"/err)"
done
[ "$(cd "$install" && find . -type f | sort | xargs md5sum)" = "$before" ] || fail "the install changed while a hub runs"
exec 9>&-
hub_stage 2> "$work"/err || fail "a lock nobody holds blocked hub_stage: $(cat "$work"/err)"
[ "$(cat "$settings" 2>/dev/null)" = "the settings a hub persisted" ] || fail "the current settings after the lock"
[ "$failed" -eq 0 ] && echo ok
exit "$failed"
