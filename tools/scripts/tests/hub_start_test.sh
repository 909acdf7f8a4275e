#!/usr/bin/env bash
# hub_start (tools/scripts/demo.d/lib/hub.sh) in a system root whose status
# file still holds an earlier hub's "running" record: it returns only once
# the new process has reported running itself. The service is a stand-in
# that reports after a second.
#   hub_start_test.sh <source folder>
set -euo pipefail
src="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'kill "${hub_pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
build="$work"/build out="$work"/out install="$work"/hub
export KIV_SYSTEM_ROOT="$work"/root
mkdir -p "$build"/kiv-corvel-component/kiv-corvel-service "$out" "$install" "$KIV_SYSTEM_ROOT"/Windows/System32/services
service="$build"/kiv-corvel-component/kiv-corvel-service/KivHubService
cat > "$service" <<'SH'
#!/usr/bin/env bash
sleep 1
printf '%s\t16\t4\t5\t0\t0\t0\t0\n' "$$" >> "$KIV_SYSTEM_ROOT/Windows/System32/services/KIV Hub Service.log"
exec sleep 60
SH
chmod +x "$service"
# pid, service type, state 4 (running), ...: the record of a hub that ran before.
printf '1\t16\t4\t5\t0\t0\t0\t0\n1\t16\t1\t0\t0\t0\t0\t0\n' > "$KIV_SYSTEM_ROOT/Windows/System32/services/KIV Hub Service.log"
# shellcheck source=../demo.d/lib/hub.sh
. "$src"/tools/scripts/demo.d/lib/hub.sh
hub_start
if ! grep -q "^$hub_pid"$'\t16\t4\t' "$status_log"; then
  echo "hub_start returned before process $hub_pid reported running:" >&2
  cat "$status_log" >&2
  exit 1
fi
echo "ok"
