#!/usr/bin/env bash
# Step: install the sample platform configuration and print the product model the processing object reads
# Installs the sample platform configuration through the sample INI file under a
# fresh system root and prints the product model the processing object reads
# from it (kept in <out-dir>/platform-config.txt): each chain, with the content
# modes the sample tuning package tunes each effect for on that bus, which
# decide whether it runs.
set -euo pipefail
build=$1
out=$2
root="$(cd "$(dirname "$0")/../../.." && pwd)"
system_root="$out/platform-config-root"
rm -rf "$system_root"
config="$system_root/Windows/System32/KIV/PC/Tamsa/bin/Config"
mkdir -p "$config"
cp "$root"/samples/platform-configuration/kiv-apo.ini "$root"/samples/platform-configuration/platform-configuration.xml "$config"/
KIV_SYSTEM_ROOT="$system_root" "$build"/tools/platform-config/kiv-platform-config > "$out"/platform-config.txt
"$build"/tools/tuning-check/kiv-tuning-check "$root"/samples/tuning/ProductConfiguration.xml \
  "$root"/samples/tuning/TuningPackage.xml > "$system_root"/tunings.txt
# Each platform's chains per endpoint and bus; the mode maps and effect list stay in the file.
/usr/bin/python3 -B - "$out"/platform-config.txt "$system_root"/tunings.txt "$root" <<'PY'
import runpy
import sys
summary = runpy.run_path(sys.argv[3] + "/tools/scripts/demo-summary.py")
chains = summary["platform_chains"](open(sys.argv[1]).read())
modes, tuned = summary["tunings"](open(sys.argv[2]).read())
first = modes[0][0] if modes else "?"
platforms = [(line.split()[1].rstrip(":"), line.split()[2]) for line in open(sys.argv[1]) if line.startswith("platform ")]
outside = []
for platform, platform_uuid in platforms:
    print("platform %s: %s" % (platform, platform_uuid))
    endpoints = sorted({endpoint for endpoint, _ in chains.get(platform, {})})
    for endpoint in endpoints:
        print("  endpoint %s:" % endpoint)
        for (where, bus), chain in chains[platform].items():
            if where != endpoint:
                continue
            shown = []
            for effect, effect_uuid, bypassed in chain:
                modes_tuned = summary["tuned_for"](tuned, endpoint, bus, effect_uuid)
                mark = "" if bus not in summary["BUS_TYPES"] or "every" in modes_tuned else \
                    " [%s]" % (", ".join(m for m, _ in modes if m in modes_tuned) or "no tuning")
                shown.append(effect + ("*" if bypassed else "") + mark)
            print("    %s: %s" % (bus, " -> ".join(shown)))
            if bus in summary["BUS_TYPES"]:
                names = {u: n for n, u in ((e[0], e[1]) for c in chains[platform].values() for e in c)}
                inside = {e[1] for e in chain}
                for effect_uuid in tuned.get((endpoint, summary["BUS_TYPES"][bus]), {}):
                    if effect_uuid not in inside:
                        outside.append("%s %s %s" % (endpoint, bus, names.get(effect_uuid, effect_uuid)))
print("[modes]: the only content modes the sample tuning package tunes the effect for on that bus, the only ones"
      " it runs in;\n[no tuning]: it runs once a user setting writes it a tuning (the graphic EQ: GEQ Enable);"
      " unmarked: tuned for every mode;\n* bypassed in some system modes; the offload chains are not marked: the"
      " sample tuning has none for them (step 8 tunes a copy of the product)")
print("the hub starts in %s, the product's first content mode: steps 6 and 8 run only the effects tuned for it" % first)
if outside:
    print("tuned, but in no chain of the platform configuration (never run): %s" % ", ".join(outside))
print("the whole model: %s" % sys.argv[1])
PY
