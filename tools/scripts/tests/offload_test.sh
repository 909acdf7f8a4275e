#!/usr/bin/env bash
# The main job's offload step (demo.d/33-offload.sh) on this build: the
# speakers' offload object hands its equalizer to a simulated DSP, which
# filters no audio, so its output is the input delayed, bit for bit; where
# the output is shown (apo-host's line, the step's line) that is said.
#   offload_test.sh <build folder> <source folder>
set -uo pipefail
build="$(cd "$1" && pwd)" src="$(cd "$2" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bash "$src"/tools/scripts/demo.d/33-offload.sh "$build" "$work" > "$work"/step.txt 2>&1 || {
  echo "FAIL: the offload step failed:"; cat "$work"/step.txt; exit 1; }
failed=0
for said in "effects that ran: none: the output equals the input 256 frames later bit for bit, as the offloaded effects run on the simulated DSP, which takes their images and commands and filters no audio" \
            "offload: speakers: the chain runs offloaded on speakers-dsp" \
            "(a simulated DSP filters no audio: apo-host-speakers-offload.wav is the input, delayed)"; do
  grep -qF "$said" "$work"/offload.txt || { echo "FAIL: not said: $said"; failed=1; }
done
/usr/bin/python3 - "$build"/samples/music-48k-stereo.wav "$work"/apo-host-speakers-offload.wav <<'PY' || failed=1
import sys
import numpy as np
import scipy.io.wavfile as wavfile
_, x = wavfile.read(sys.argv[1])
_, y = wavfile.read(sys.argv[2])
x = (x / 32768.0).astype(np.float32)
if not (len(y) == len(x) + 256 and np.all(y[:256] == 0) and np.array_equal(y[256:], x)):
    sys.exit("FAIL: the speakers' offload output is not the input 256 frames later: %d frames for %d" % (len(y), len(x)))
PY
[ "$failed" -eq 0 ] && echo "the offload output is the input delayed, and says so"
exit "$failed"
