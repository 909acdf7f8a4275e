#!/usr/bin/env python3
"""Compiles StackProbe.cpp once per planted frame and runs check_stack_frames.py
on its object: it must name a frame above the limit and one of unbounded size,
pass an exempt one and the file without a plant, and fail on an exemption that
matches nothing and on an object without its stack usage."""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
EXEMPT = 'cmake/tests/StackProbe.cpp: PlantedLargeFrame\n'
# name: (KIV_PROBE, exemption file, -fstack-usage, fails, texts the output names)
CASES = {
    'none': (0, '', True, False, ['0 above 16384']),
    'large': (1, '', True, True, ['StackProbe.cpp:16: float PlantedLargeFrame(uint32_t): 200']),
    'unbounded': (2, '', True, True, ['PlantedUnbounded(uint32_t): a frame of unbounded size']),
    'exempt': (3, EXEMPT, True, False, ['0 above 16384']),
    'stale exemption': (0, EXEMPT, True, True, ['StackProbe.cpp: PlantedLargeFrame is no function of the audio path']),
    'no stack usage': (0, '', False, True, ['StackProbe.cpp.o: no stack usage beside it']),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--cxx', required=True)
    parser.add_argument('--python', default=sys.executable)
    args = parser.parse_args()
    source_root = os.path.dirname(os.path.dirname(HERE))
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name, (probe, exempt, usage, fails, texts) in CASES.items():
            folder = os.path.join(work, name.replace(' ', '-'))
            os.mkdir(folder)
            obj = os.path.join(folder, 'StackProbe.cpp.o')
            compile_command = [args.cxx, '-std=c++20', '-O2', '-Wall', '-Wextra', '-Werror', f'-DKIV_PROBE={probe}',
                               '-c', os.path.join(HERE, 'StackProbe.cpp'), '-o', obj]
            if usage:
                compile_command.insert(1, '-fstack-usage')
            subprocess.run(compile_command, check=True)
            listing = os.path.join(folder, 'objects.txt')
            exemptions = os.path.join(folder, 'exempt.txt')
            with open(listing, 'w', encoding='utf-8') as f:
                f.write(obj + '\n')
            with open(exemptions, 'w', encoding='utf-8') as f:
                f.write('# none\n' + exempt)
            done = subprocess.run([args.python, os.path.join(HERE, 'check_stack_frames.py'), '--limit', '16384',
                                   '--source', source_root, '--outside-processing', exemptions, listing],
                                  capture_output=True, text=True)
            out = done.stdout + done.stderr
            if (done.returncode != 0) != fails:
                failures.append(f'{name}: expected the check to {"fail" if fails else "pass"}:\n{out}')
            missing = [t for t in texts if t not in out]
            if missing:
                failures.append(f'{name}: the check did not say {missing}:\n{out}')
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f'{len(CASES) - len(failures)} of {len(CASES)} probes as expected')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
