# Sourced by the demo steps that run the hub service: stages its folders under
# $install, lists the two product endpoints of the samples under
# $KIV_SYSTEM_ROOT, picks free ports and starts it in $install with the user
# settings plug-in KivUserSettingsPlugin at the head of its chain. Needs $build,
# $out, $src, $install and $KIV_SYSTEM_ROOT; sets $tool, $product, $buses,
# $speakers_source (the speakers' source bus), $headphones, $speakers,
# $status_log and, once started, $hub_pid.
build="$(cd "$build" && pwd)"
tool="$build"/tools/endpoint-store/kiv-endpoint-store
headphones='{0.0.0.00000000}.{dd000000-0000-4000-8000-000000000001}'
speakers='{0.0.0.00000000}.{dd000000-0000-4000-8000-000000000002}'
status_log="$KIV_SYSTEM_ROOT/Windows/System32/services/KIV Hub Service.log"

# Fails, saying so with the words given first, while a hub runs under
# $KIV_SYSTEM_ROOT: KivHubService locks its instance mutex there from its
# start until it reports stopped (or its process ends).
hub_not_running() {
  local lock="$KIV_SYSTEM_ROOT/BaseNamedObjects/Global%5CKivHubService.mutex" pid
  if [ ! -e "$lock" ] || flock -n "$lock" true; then return 0; fi
  pid=$(cut -f1 "$KIV_SYSTEM_ROOT/Windows/System32/services/KIV Hub Service.status" 2>/dev/null || true)
  echo "$1: KIV Hub Service runs under $KIV_SYSTEM_ROOT${pid:+ as process $pid}: stop it first" \
    "(hub_stop, or kill -TERM ${pid:-<its process id>})" >&2
  return 1
}

# Stages everything anew but the current settings, which a restarted hub
# replays, and the system root when it lies there; refused while a hub runs.
hub_stage() {
  hub_not_running hub_stage || return 1
  mkdir -p "$install"
  local root=()
  if [ -d "$KIV_SYSTEM_ROOT" ]; then root=(! -samefile "$KIV_SYSTEM_ROOT"/.); fi
  find "$install" -mindepth 1 -maxdepth 1 ! -name CurrentSettings "${root[@]}" -exec rm -rf {} +
  mkdir -p "$install"/{sdks,translators,UserSettingsPlugin,CurrentSettings,DefaultSettings,Release}
  # The build's own plug-ins, as its list names them: the effect definitions and compilers
  # and the translators the hub loads, and the user settings plug-in, which edits its
  # effects' images through the definitions in Release/ below the hub's working folder.
  local folder file
  if [ ! -s "$build"/hub-plugins.txt ]; then
    echo "hub_stage: no list of the hub's plug-ins at $build/hub-plugins.txt (configure and build the tree)" >&2
    return 1
  fi
  while read -r folder file; do
    cp "$file" "$install/$folder/"
  done < "$build"/hub-plugins.txt
  for file in "$install"/sdks/*-definition-shared.so; do
    ln -f "$file" "$install"/Release/ 2>/dev/null || cp "$file" "$install"/Release/
  done
  read -r product speakers_source buses < <(/usr/bin/python3 - "$src"/samples/tuning/ProductConfiguration.xml <<'PY'
import sys
import xml.etree.ElementTree as ElementTree
ptm = "{http://schemas.kiv-audio.example/Kiv/Audio/ProductTuningModel}"
root = ElementTree.parse(sys.argv[1]).getroot()
buses = sorted({u.text.strip() for bus in root.iter(ptm + "bus") for u in bus.findall(ptm + "uuid")})
source = [b.find(ptm + "bus/" + ptm + "uuid").text.strip().upper()
          for c in root.findall(ptm + "endpointConfigurations")
          if c.find(ptm + "endpoint/" + ptm + "deviceType").text.strip() == "internalSpeaker"
          for b in c.findall(ptm + "busConfigurations") if b.find(ptm + "bus/" + ptm + "busType").text.strip() == "source"]
print(root.find(ptm + "uuid").text.strip(), source[0], " ".join("{%s}" % b for b in buses))
PY
  )
  # The default settings: processing on, in the product's first content mode.
  /usr/bin/python3 - "$src"/samples/tuning/ProductConfiguration.xml "$product" > "$install"/DefaultSettings/defaults.bin <<'PY'
import sys, uuid
import xml.etree.ElementTree as ElementTree
import msgpack
ptm = "{http://schemas.kiv-audio.example/Kiv/Audio/ProductTuningModel}"
root = ElementTree.parse(sys.argv[1]).getroot()
first = root.find(ptm + "contentModes").find(ptm + "uuid").text.strip()
topic = "v1/processing/%s/stateMap/" % sys.argv[2].upper()
state = {"enabled": True, "contentMode": uuid.UUID(first).bytes}
sys.stdout.buffer.write(msgpack.packb({"protocolVersion": 1, "requestType": "SetState", "stateMap": {topic: state}}))
PY
}

# The endpoints as a driver installation lists them: name, form factor
# (3 headphones, 1 speakers) and endpoint GUID; refused while a hub runs.
hub_endpoints() {
  local endpoint name form guid
  hub_not_running hub_endpoints || return 1
  for endpoint in "$headphones" "$speakers"; do
    if [ "$endpoint" = "$headphones" ]; then name=Headphones form=3; else name=Speakers form=1; fi
    guid="{${endpoint##*.\{}"
    # shellcheck disable=SC2086
    "$tool" add-endpoint "$endpoint" render 1 "{$product}" $buses
    "$tool" set "$endpoint" device '{A45C254E-DF1C-4EFD-8020-67D146A850E0},14' string "$name"
    "$tool" set "$endpoint" device '{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0' ui4 "$form"
    "$tool" set "$endpoint" device '{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},4' string "${guid^^}"
  done
  "$tool" set-default render all "$speakers"
}

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts the hub in the background in $install (standard output in
# $install/stdout.txt) and waits until this process reports running. $product_configuration,
# when set, names another product configuration than the sample's. With
# "fixed", the hub gets no command line: it runs as $install/KivHubService and
# takes its inputs from the folders beside it, the product configuration named
# by Config/kiv-common.ini.
hub_start() {
  local service="$build"/kiv-corvel-component/kiv-corvel-service/KivHubService
  hub_not_running hub_start || return 1
  local arguments=("${product_configuration:-$src/samples/tuning/ProductConfiguration.xml}"
    "$src"/samples/tuning/TuningPackage.xml "$install"/sdks "$install"/translators "$install"/UserSettingsPlugin
    "$install"/CurrentSettings/CurrentSettings.bin "$install"/DefaultSettings/defaults.bin)
  if [ "${1:-}" = fixed ]; then
    mkdir -p "$install"/Config "$install"/TuningPackage
    printf '[ProductConfiguration]\nPath = "%s"\n' "${arguments[0]}" > "$install"/Config/kiv-common.ini
    cp "${arguments[1]}" "$install"/TuningPackage/
    ln -f "$service" "$install"/KivHubService 2>/dev/null || cp "$service" "$install"/KivHubService
    service="$install"/KivHubService
    arguments=()
  fi
  # Another process may take a picked port before the hub binds it: then the
  # hub stops at start, and it starts again on other ports. The hub logs to
  # the event log; what it logged during a failed start is shown.
  local events="$KIV_SYSTEM_ROOT/Windows/System32/winevt/Logs/Application.log" attempt seen reason=""
  for attempt in 1 2 3 4 5; do
    seen=0
    if [ -f "$events" ]; then seen=$(wc -l < "$events"); fi
    KIV_HUB_REQUEST_PORT=$(free_port)
    KIV_HUB_PUBLISH_PORT=$(free_port)
    export KIV_HUB_REQUEST_PORT KIV_HUB_PUBLISH_PORT
    (cd "$install" && exec "$service" "${arguments[@]}" > "$install"/stdout.txt) &
    hub_pid=$!
    # A loaded machine may take long to start it; one that exited is not waited for.
    # The status file keeps the records of earlier starts in this root: wait for
    # this process's own (each record starts with the reporting process's id).
    for _ in $(seq 1200); do
      grep -q "^$hub_pid"$'\t16\t4\t' "$status_log" 2>/dev/null && return 0
      kill -0 "$hub_pid" 2>/dev/null || break
      sleep 0.1
    done
    reason=$(tail -n +"$((seen + 1))" "$events" 2>/dev/null | tail -n 30 || true)
    kill -0 "$hub_pid" 2>/dev/null && break
    wait "$hub_pid" 2>/dev/null || true
    [[ "$reason" == *"Address already in use"* ]] || break
    echo "KivHubService found port $KIV_HUB_REQUEST_PORT or $KIV_HUB_PUBLISH_PORT taken" \
      "(start $attempt): again on others" >&2
  done
  echo "KivHubService did not report running; it logged:" >&2
  echo "$reason" >&2
  tail -n 30 "$install"/stdout.txt >&2
  return 1
}

# A step that fails midway does not leave the hub running.
hub_stop_on_exit() {
  trap 'kill -TERM "$hub_pid" 2>/dev/null || true' EXIT
}

# Stops the started hub with SIGTERM and says how it ended, the words given
# ending that line; its exit code in $code.
hub_stop() {
  kill -TERM "$hub_pid"
  code=0
  wait "$hub_pid" || code=$?
  echo "KivHubService stopped with SIGTERM: exit code $code${1:-}"
}
