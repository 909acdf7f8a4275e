#!/usr/bin/env python3
"""Builds the project in isa-objects/ once per planted fault and checks that
the instruction-set object check refuses each with the planted function's
name (the build, or for a folder without the check the configuration, fails)
and passes the project without one: file-local code in the AVX2 source and a
shared inline function in the baseline source."""
import argparse
import os
import subprocess
import sys
import tempfile

# KIV_PROBE -> (step that fails, texts its output names); None: nothing fails.
CASES = {
    0: None,
    1: ('build', ['Wide.cpp.o', 'WEAK FUNC PlantedInline(int)']),
    2: ('build', ['Wide.cpp.o', 'WEAK FUNC int PlantedTemplate<int>(int)']),
    3: ('build', ['Whole.cpp.o', 'WEAK FUNC PlantedWhole(int)']),
    4: ('configure', ['isa-probe-unchecked: compiled for -mavx2 (Wide.cpp)', 'kiv_check_instruction_set_objects()']),
}


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main():
    parser = argparse.ArgumentParser()
    for option in ('cmake', 'cxx', 'generator'):
        parser.add_argument('--' + option, required=True)
    args = parser.parse_args()
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'isa-objects')
    failures = []
    with tempfile.TemporaryDirectory() as build:
        # Clean again last, so that a fault is seen to leave nothing the next build keeps.
        for probe in list(CASES) + [0]:
            failing, texts = CASES[probe] or (None, [])
            code, out = run([args.cmake, '-S', source, '-B', build, '-G', args.generator,
                             f'-DCMAKE_CXX_COMPILER={args.cxx}', f'-DKIV_PROBE={probe}'])
            step = 'configure'
            if code == 0:
                step = 'build'
                code, out = run([args.cmake, '--build', build])
            if failing is None:
                if code != 0:
                    failures.append(f'probe {probe}: the {step} failed without a planted fault:\n{out}')
                continue
            if code == 0 or step != failing:
                failures.append(f'probe {probe}: expected the {failing} to fail, the {step} '
                                f'{"passed" if code == 0 else "failed"}:\n{out}')
                continue
            missing = [t for t in texts if t not in out]
            if missing:
                failures.append(f'probe {probe}: the {step} failed without naming {missing}:\n{out}')
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f'{len(CASES) + 1 - len(failures)} of {len(CASES) + 1} probe builds as expected')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
