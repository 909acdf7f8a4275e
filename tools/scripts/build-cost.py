#!/usr/bin/env python3
"""Ranks what a build cost from its .ninja_log: folders, then the dearest steps.

Usage: tools/scripts/build-cost.py [build-dir] [steps-to-list]   (default build/asan, 15)

Times are the seconds ninja saw per step; under -jN on a loaded machine they
overstate CPU time, so compare rankings, and measure totals with /usr/bin/time.
"""
import collections
import os
import sys

# Folders whose parts are ranked apart.
SPLIT = ('platform', 'kiv-corvel-component', 'tools')


def steps(log_path):
    # A rebuilt output keeps its last time; a step with several outputs counts once.
    latest, first_output = {}, {}
    with open(log_path) as log:
        for line in log:
            if line.startswith('#'):
                continue
            start, end, _, output, command = line.rstrip('\n').split('\t')
            step = (start, end, command)
            if first_output.setdefault(step, output) != output:
                continue
            latest[output] = (int(end) - int(start)) / 1000.0
    return latest


def folder(output, build_dir):
    if os.path.isabs(output):
        output = os.path.relpath(output, build_dir)
    parts = output.split('/CMakeFiles/')[0].split('/')
    if '/CMakeFiles/' not in output:
        parts = parts[:-1]
    if not parts or parts[0] in ('', '..'):
        return '(top)'
    return '/'.join(parts[:2]) if parts[0] in SPLIT and len(parts) > 1 else parts[0]


def kind(output):
    if not output.endswith('.o'):
        return 'links and generated files'
    if '-tests.dir/' in output or '/tests/' in output or '/fuzz/' in output:
        return 'test objects'
    return 'other objects'


def main():
    if any(a in ('-h', '--help') for a in sys.argv[1:]):
        print(__doc__.strip())
        return
    build_dir = sys.argv[1] if len(sys.argv) > 1 else 'build/asan'
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    latest = steps(os.path.join(build_dir, '.ninja_log'))
    by_folder, by_kind = collections.Counter(), collections.Counter()
    for output, seconds in latest.items():
        by_folder[folder(output, os.path.abspath(build_dir))] += seconds
        by_kind[kind(output)] += seconds
    print(f'{len(latest)} steps, {sum(latest.values()):.0f} s: '
          + ', '.join(f'{name} {seconds:.0f} s' for name, seconds in by_kind.most_common()))
    print('\nfolders:')
    for name, seconds in by_folder.most_common():
        print(f'{seconds:8.1f}  {name}')
    print('\nsteps:')
    for output, seconds in sorted(latest.items(), key=lambda item: -item[1])[:count]:
        print(f'{seconds:8.1f}  {output}')


if __name__ == '__main__':
    main()
