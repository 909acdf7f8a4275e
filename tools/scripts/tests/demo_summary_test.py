#!/usr/bin/env python3
"""demo-summary.py on a main-job output folder of the test's own (the steps' reports, cut to the lines
each verdict reads): every step of demo.d gets a verdict, each one from what its step measured (a
fault in a report turns it, a missing report says so) and the exit status follows them; the chains
name the effects that did not run with why; the hub's persisted settings come out as named fields
(content mode by name, device types, levels), never as raw bytes.

usage: demo_summary_test.py <source folder>"""
import os
import runpy
import subprocess
import sys
import tempfile
import uuid

import msgpack

SOURCE = os.path.abspath(sys.argv[1]) if len(sys.argv) == 2 else sys.exit(__doc__)
SCRIPT = os.path.join(SOURCE, "tools", "scripts", "demo-summary.py")
summary = runpy.run_path(SCRIPT)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


MUSIC, CUSTOM = "0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01", "0c5eb149-7af0-4fc5-a12a-d1a1a4c95889"
GEQ, BASS = "7859129E-2137-45F5-A8E1-CCB305C8CB26", "762F6D93-0A57-4EFE-9941-81CC7B8103D2"
PEQ, CTC = "AB941249-1569-48D2-B111-4DF3DFBAB75B", "47F19391-0E42-4FA4-8FBC-690489C0B8EA"
LATENCY = ("latency: the object reports no latency (0 ms, by design: its buffering is not reported; the stream's delay"
           " follows); the output is %d frames (5.333 ms) behind the input")
# Each step's report as the step writes it, cut to a few lines.
REPORTS = {
    "tuning-check.txt": """product: Sample Laptop 14 3.1.4.1592
endpoint: Speakers (internalSpeaker, render)
  bus: C2B0A001-8789-47C9-B1C6-D51E111BAB92 (mixer)
    effect: KIV Parametric Equalizer 2025.4.0.0 %(peq)s scope common parameters v3
    effect: KIV Dynamic Ctc 2025.4.0.0 %(ctc)s scope contentMode parameters v2
  bus: 2A64EC02-CC41-4D84-AA4C-04DB823998D0 (group)
    effect: KIV Graphic Equalizer 2025.4.0.0 %(geq)s scope common parameters v3
    effect: KIV Bass Enhancement 2025.4.0.0 %(bass)s scope contentMode parameters v1
content mode: Music %(music)s
content mode: Custom %(custom)s
tuning package: Sample Laptop 14 tuning 3.1.4.1592
  common tuning: Speakers (internalSpeaker), bus mixer
    KIV Parametric Equalizer 2025.4.0.0
      - crossFadeSmoothing (FloatRequirement) = 20
  content-mode tuning: Speakers (internalSpeaker), bus mixer, content mode 0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02
    KIV Dynamic Ctc 2025.4.0.0
      - gainDb (FloatRequirement) = 3
  content-mode tuning: Speakers (internalSpeaker), bus group, content mode %(custom)s
    KIV Bass Enhancement 2025.4.0.0
      - bassLevel (FloatRequirement) = -6
""" % {"peq": PEQ, "ctc": CTC, "geq": GEQ, "bass": BASS, "music": MUSIC, "custom": CUSTOM},
    "platform-config.txt": """platform cpu: 7D3A1F52-9C04-4B8E-A6D1-2F5E8C9B0A11
  endpoint speakers:
    sfx: (empty)
    mfx:
      1. parametric-eq %(peq)s v3 bypass in communications
      2. dynamic-ctc %(ctc)s v2 bypass in communications speech
    efx:
      1. graphic-eq %(geq)s v3
      2. bass-enhancement %(bass)s v1
""" % {"peq": PEQ, "ctc": CTC, "geq": GEQ, "bass": BASS},
    "endpoint-store.txt": "common store:\n{6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1},3 ui4 3\n"
                          "read back by another process: 4 of 4 values as set\n",
    "hub-service.txt": """GetState v0/device/ on tcp://127.0.0.1:5556:
  v0/device/stateMap/{0.0.0.00000000}.{dd000000-0000-4000-8000-000000000001}/ = {'deviceName': 'Headphones'}
  v0/device/stateMap/{0.0.0.00000000}.{dd000000-0000-4000-8000-000000000002}/ = {'deviceName': 'Speakers'}
state descriptors written at start (sequence number << 1 | ready):
  {0.0.0.00000000}.{dd000000-0000-4000-8000-000000000001}: {12FB5B40-AEF8-44CF-B007-6988E058AC12},3 ui4 5
  {0.0.0.00000000}.{dd000000-0000-4000-8000-000000000002}: {12FB5B40-AEF8-44CF-B007-6988E058AC12},3 ui4 5
stopped with SIGTERM: exit code 0
status reports the service sent to the service control stand-in:
  start pending; accepts no controls; exit code 0 (service-specific 0); checkpoint 1, wait hint 3000 ms
  running; accepts stop; exit code 0 (service-specific 0); checkpoint 0, wait hint 0 ms
  stopped; accepts stop; exit code 0 (service-specific 0); checkpoint 0, wait hint 0 ms
""",
    "user-settings.txt": """before any setting, speakers' store: 112-byte clear dialogue image (container and CRC-32s sound), level field 12
  speakers' store: 112-byte clear dialogue image (container and CRC-32s sound), level field 24
setting heard: graphic EQ on, band 3 (250 Hz) at +7 dB, speakers' group bus: +4.1 dB at 250 Hz
setting heard: the voice mode, speakers' source bus: -10.0 dB at 250 Hz
KivHubService stopped with SIGTERM: exit code 0; the settings it persisted (CurrentSettings/CurrentSettings.bin):
""",
    "apo-host.txt": "".join("== %s, %s bus\neffects that ran: %s\n%s\n" % (endpoint, bus, effects, LATENCY % delay)
                            for endpoint, bus, effects, delay in (
                                ("speakers", "source", "downmix (effect types: bass-management (on))", 399),
                                ("speakers", "mixer", "parametric-eq (effect types: equalizer (on))", 1297),
                                ("speakers", "group", "none (effect types: none)", 256),
                                ("headphones", "source", "downmix (effect types: bass-management (on))", 866),
                                ("headphones", "mixer", "downmix (effect types: bass-management (on))", 605),
                                ("headphones", "group", "none (effect types: none)", 256))),
    "clear-dialogue.txt": "the first run's output against the input (RMS): ch0 -21.0 dB, ch1 -20.7 dB: the dialogue"
                          " enhancer suppresses what it does not take for speech\nsetting change: clear dialog level 12"
                          " -> -24 mid-stream; output against level 12: +0.0 / +0.0 dB before, -0.7 / -0.2 dB after"
                          " (expected the same before, lower after)\n",
    "offload.txt": "offload: speakers: the chain runs offloaded on speakers-dsp, which received: image {%s} 1036;enable"
                   " {%s} 1 (a simulated DSP filters no audio)\noffload: headphones: the chain fell back to the host;"
                   " headphones-dsp received nothing\n" % (PEQ, PEQ),
    "osl-apo-srv.txt": """*-*-*-*-*-*-*-*-* Switch to noise mode: SetCondition hr=0x00000000
published  -40.0 dB: library reports  -40.0 dB, environment noise
*-*-*-*-*-*-*-*-* Switch to quite mode: SetCondition hr=0x00000000
published  -85.0 dB: library reports  -85.0 dB, environment quiet
conditions the effect-setting server was given:
  SetCondition {0.0.1.00000000}.{5c3d2e1f-0000-4000-8000-00000000000c} {57410E97-AA57-4A4E-BE96-02A095537F02} 0 x
  SetCondition {0.0.1.00000000}.{5c3d2e1f-0000-4000-8000-00000000000c} {57410E97-AA57-4A4E-BE96-02A095537F02} 1 x
""",
    "readme-recipes.txt": "-- the README's recipes (build/release is /b here, /tmp/kiv a fresh /t/kiv)\n"
                          "$ hub_start    # the restart\n$ $rpc --device \"$headphones\" get-mode      # 1 movie\n"
                          "1 movie\n$ hub_stop\nKivHubService stopped with SIGTERM: exit code 0\n"
                          "-- the README's recipes ran\n",
}
# A fault in one report and the verdict it must turn to, with a word the verdict must say.
FAULTS = [
    ("endpoint-store", "endpoint-store.txt", "4 of 4", "3 of 4", "FAILED", "3 of 4"),
    ("hub-service", "hub-service.txt", "exit code 0\nstatus", "exit code 1\nstatus", "FAILED", "exit code 1"),
    ("hub-service", "hub-service.txt", "ui4 5\nstopped", "ui4 4\nstopped", "FAILED", "1 of 2 state descriptors"),
    ("user-settings", "user-settings.txt", "-10.0 dB at 250", "-0.2 dB at 250", "FAILED", "1 settings heard"),
    ("user-settings", "user-settings.txt", "level field 24", "level field 24\n  speakers' store: no clear dialogue image",
     "FAILED", "2 of 3 clear dialogue images"),
    ("apo-host", "apo-host.txt", "parametric-eq (effect", "none (effect", "FAILED",
     "parametric-eq (tuned for Music, yet it did not run)"),
    ("apo-host", "apo-host.txt", "effects that ran: parametric-eq", "apo-host failed: parametric-eq", "FAILED",
     "5 of 6 chains streamed"),
    ("clear-dialogue", "clear-dialogue.txt", "-0.7 / -0.2 dB after", "+0.0 / +0.1 dB after", "FAILED",
     "+0.0 / +0.1 dB after"),
    ("clear-dialogue", "clear-dialogue.txt", "+0.0 / +0.0 dB before", "-3.0 / -3.0 dB before", "FAILED",
     "-3.0 / -3.0 dB before"),
    ("offload", "offload.txt", "the chain fell back to the host;", "the chain runs offloaded on headphones-dsp;",
     "FAILED", "the chain runs offloaded on headphones-dsp"),
    ("osl-apo-srv", "osl-apo-srv.txt", "Switch to quite mode: SetCondition hr=0x00000000",
     "Switch to quite mode: SetCondition hr=0x80004005", "FAILED", "switched 2 times"),
    ("readme-recipes", "readme-recipes.txt", "-- the README's recipes ran\n", "", "FAILED", "stopped at command 3"),
]


def write(folder, reports):
    os.makedirs(folder, exist_ok=True)
    for name, text in reports.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    return folder


def verdicts(folder):
    return {name: (verdict, said) for _, name, verdict, said in summary["step_verdicts"](folder)}


with tempfile.TemporaryDirectory() as work:
    steps = sorted(n for n in os.listdir(os.path.join(SOURCE, "tools", "scripts", "demo.d")) if n.endswith(".sh"))
    whole = verdicts(write(os.path.join(work, "whole"), REPORTS))
    check(len(whole) == len(steps), "a verdict for each of the %d steps: %r" % (len(steps), sorted(whole)))
    for name, (verdict, said) in whole.items():
        check(verdict == "ok", "step %s on its sound report: %s: %s" % (name, verdict, said))
    check("none on the speakers' group bus and the headphones' group bus: no effect of theirs is tuned for Music"
          in whole.get("apo-host", ("", ""))[1], "the group buses' silence explained: %r" % (whole.get("apo-host"),))
    check("the enhancer leaves the sample music ch0 -21.0 dB, ch1 -20.7 dB down, as it suppresses what it does not"
          " take for speech" in whole.get("clear-dialogue", ("", ""))[1],
          "the enhancer's suppression said: %r" % (whole.get("clear-dialogue"),))

    for step, report, old, new, expected, said in FAULTS:
        check(old in REPORTS[report], "the fault's text %r is in %s" % (old, report))
        reports = dict(REPORTS, **{report: REPORTS[report].replace(old, new)})
        verdict, text = verdicts(write(os.path.join(work, "fault"), reports))[step]
        check(verdict == expected and said in text, "%s with %r for %r: %s: %s" % (step, new, old, verdict, text))
    # Root or not: a library that cannot switch says why, and fails nothing.
    reports = dict(REPORTS, **{"osl-apo-srv.txt": "published  -40.0 dB: library reports  -40.0 dB, environment quiet\n"})
    verdict, text = verdicts(write(os.path.join(work, "fault"), reports))["osl-apo-srv"]
    check(verdict == "note" and "run as root" in text, "no switch: %s: %s" % (verdict, text))

    # The whole summary: verdict lines first, exit status 0; a step that left nothing fails it, by name.
    empty = os.path.join(work, "samples")
    os.makedirs(empty)
    run = subprocess.run([sys.executable, SCRIPT, empty, os.path.join(work, "whole")], capture_output=True, text=True)
    check(run.returncode == 0, "the summary of a sound run: exit %d, %s" % (run.returncode, run.stderr))
    lines = run.stdout.splitlines()
    check(lines[1:1 + len(steps)] == ["  %2d %s: %s: %s" % (n, name, *whole[name]) for n, name in
                                      enumerate((s.split("-", 1)[1][:-3] for s in steps), 1)],
          "the verdict lines, in the steps' order: %r" % lines[:1 + len(steps)])
    check("    not run: dynamic-ctc (tuned for Movie only)" not in lines and
          "    not run: graphic-eq (no tuning here: a user setting writes it), bass-enhancement (tuned for Custom only)"
          in lines, "the group bus's effects that did not run, and why: %r" % lines)
    os.remove(os.path.join(work, "whole", "offload.txt"))
    run = subprocess.run([sys.executable, SCRIPT, empty, os.path.join(work, "whole")], capture_output=True, text=True)
    check(run.returncode == 1 and "   8 offload: not run: " in run.stdout and "offload" in run.stderr,
          "a step that left nothing: exit %d, %r" % (run.returncode, run.stderr))

# The persisted settings, packed as the hub stores them, named field by field.
modes = summary["content_mode_names"]()
state = msgpack.unpackb(msgpack.packb({
    "v2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/": {
        "deviceType0": {"contentMode": uuid.UUID(CUSTOM).bytes, "autoModeEnabled": False, "autoModeAvailable": True,
                        "enabled": False},
        "deviceType1": {"contentMode": uuid.UUID(MUSIC).bytes, "autoModeEnabled": True, "autoModeAvailable": True,
                        "enabled": True}},
    "v0/geq/stateMap/1/": {"enabled": True, "band3": {"gain": 7}, "band0": {"gain": -2}},
    "v0/custom/tone/stateMap/0/": {"trebleEnabled": True, "trebleLevel": 9.0, "bassEnabled": False, "bassLevel": -6.0},
    "v0/other/": {"x": 1}}, use_bin_type=True), raw=False)
lines = summary["describe_settings"](state, modes)
check(lines == [
    "custom tone, headphones (device type 0): bass off at -6 dB, treble on at +9 dB",
    "graphic EQ, internalSpeaker (device type 1): on; band gains (dB): 31.25 Hz -2, 250 Hz +7",
    "v0/other/ = {'x': 1}",
    "processing, per device type (v2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/):",
    "  headphones (device type 0): processing off, content mode Custom {%s}, automatic mode off (the installed object"
    " offers it)" % CUSTOM,
    "  internalSpeaker (device type 1): processing on, content mode Music {%s}, automatic mode on (the installed"
    " object offers it)" % MUSIC], "the persisted settings named: %r" % lines)
check(not any("b'" in line for line in lines), "no raw bytes: %r" % lines)

if failures:
    sys.exit("%d checks failed" % len(failures))
print("every step has a verdict from what it measured; the settings are named")
