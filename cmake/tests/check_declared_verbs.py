#!/usr/bin/env python3
"""Lists the kiv* functions the given module libraries define (nm) and checks
that a header of the source tree declares each by name (grep -w): no verb is
defined without a declaration a reader of the headers can find."""
import argparse
import os
import re
import subprocess
import sys

SKIPPED = {'build', '.git', 'tests', 'fuzz', 'bench'}


def defined_functions(nm, library):
    """Names of the global functions kiv* that `library` defines."""
    out = subprocess.run([nm, '--defined-only', '--extern-only', '--demangle', library],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(' ', 2)
        if len(parts) == 3 and parts[1] in ('T', 'W'):
            match = re.match(r'(kiv\w+)\(', parts[2])
            if match:
                names.add(match.group(1))
    return names


def headers(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED]
        for name in files:
            if name.endswith('.h'):
                yield os.path.join(folder, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--nm', required=True)
    parser.add_argument('--source', required=True)
    parser.add_argument('libraries', nargs='+')
    args = parser.parse_args()
    wanted = set()
    for library in args.libraries:
        found = defined_functions(args.nm, library)
        if not found:
            print(f'{library}: defines no kiv* function', file=sys.stderr)
            return 1
        wanted |= found
    # A declaration: a line that begins with the return type, then the name
    # as a word and its parameter list (a call, `return kivX(...)`, is none).
    declared = set()
    pattern = re.compile(r'^(?:[A-Za-z_][\w:]*[\s*&]+)+(kiv\w+)\(', re.MULTILINE)
    for header in headers(args.source):
        with open(header, encoding='utf-8', errors='replace') as f:
            declared.update(n for n in pattern.findall(f.read()))
    missing = sorted(wanted - declared)
    for name in missing:
        print(f'{name}: defined, but declared in no header', file=sys.stderr)
    print(f'{len(wanted)} functions defined, {len(wanted) - len(missing)} declared in a header')
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
