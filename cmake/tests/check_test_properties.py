#!/usr/bin/env python3
"""Builds the helper project beside this file and checks that each kiv_add_test
call registers one ctest test per GoogleTest suite, which runs that suite's
tests, with the properties the call gave it (TIMEOUT for the whole suite),
as ctest lists them (--show-only=json-v1), and that the build listed the
suites."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

# Per executable of CMakeLists.txt: ENVIRONMENT, LABELS, TIMEOUT per suite.
EXPECTED = {
    'defaults': ([], [], 300),
    'empty-environment': ([], ['fast'], 300),
    'two-variables': (['A=1', 'B=two'], [], 42),
    'everything': (['TMPDIR=/dev/shm'], ['net', 'slow'], 7),  # ctest sorts labels
    'each-test': ([], [], 9),
    'baseline': (['A=1'], ['fast'], 8),
}
# BASELINE: every test again as <test>.baseline, the dispatch forced to the
# baseline form, but those of the suites BASELINE_SKIP names (here the one
# named after the executable).
BASELINE = {'baseline'}


def expected_properties(executable, name):
    environment, labels, timeout = EXPECTED[executable]
    if name.endswith('.baseline'):
        return environment + ['KIV_DISPATCH=baseline'], sorted(labels + ['baseline']), timeout
    return environment, labels, timeout


def suites(executable):
    """ctest test name -> number of tests its command runs (Probe.cpp)."""
    suite = executable.replace('-', '_')
    if executable in ('each-test', 'baseline'):
        tests = {suite: 1, f'{suite}/ProbeCases.Each/0': 1, f'{suite}/ProbeCases.Each/1': 1}
    else:
        tests = {suite: 1, f'{suite}/ProbeCases': 2}
    if executable in BASELINE:
        tests.update({name + '.baseline': count for name, count in tests.items() if name != suite})
    return tests


def main():
    parser = argparse.ArgumentParser()
    for option in ('cmake', 'ctest', 'cxx', 'generator', 'build'):
        parser.add_argument('--' + option, required=True)
    args = parser.parse_args()
    source = os.path.dirname(os.path.abspath(__file__))
    shutil.rmtree(args.build, ignore_errors=True)
    quiet = {'stdout': subprocess.DEVNULL, 'check': True}
    subprocess.run([args.cmake, '-S', source, '-B', args.build, '-G', args.generator,
                    '-DCMAKE_CXX_COMPILER=' + args.cxx], **quiet)
    subprocess.run([args.cmake, '--build', args.build], **quiet)
    # The build lists each executable's suites, so that ctest need not.
    faults = [f'{executable}: the build wrote no suite list' for executable in EXPECTED
              if not os.path.exists(os.path.join(args.build, executable + '-suites.cmake'))]
    listing = json.loads(subprocess.run([args.ctest, '--show-only=json-v1'], cwd=args.build, check=True,
                                        capture_output=True, text=True).stdout)

    by_executable = {}
    for test in listing['tests']:
        command = test.get('command') or ['']
        by_executable.setdefault(os.path.basename(command[0]), []).append(test)
    for executable, expected in EXPECTED.items():
        found = by_executable.get(executable, [])
        names = sorted(t['name'] for t in found)
        counts = suites(executable)
        if names != sorted(counts):
            faults.append(f'{executable}: tests {names}, expected {sorted(counts)}')
        for test in found:
            count = counts.get(test['name'], 0)
            environment, labels, timeout = expected_properties(executable, test['name'])
            properties = {p['name']: p['value'] for p in test.get('properties', [])}
            got = (properties.get('ENVIRONMENT', []), sorted(properties.get('LABELS', [])), properties.get('TIMEOUT'))
            if got != (environment, labels, timeout):
                faults.append(f'{test["name"]}: ENVIRONMENT, LABELS, TIMEOUT {got}, '
                              f'expected {(environment, labels, timeout)}')
            # The command runs the suite's tests, all of them.
            ran = subprocess.run(test['command'], cwd=args.build, capture_output=True, text=True).stdout
            passed = re.search(r'\[  PASSED  \] (\d+) tests?\.', ran)
            if not passed or int(passed.group(1)) != count:
                faults.append(f'{test["name"]}: its command ran {passed.group(1) if passed else "no"} tests, '
                              f'expected {count}')
            if properties.get('WORKING_DIRECTORY') != args.build:
                faults.append(f'{test["name"]}: WORKING_DIRECTORY {properties.get("WORKING_DIRECTORY")}')
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
