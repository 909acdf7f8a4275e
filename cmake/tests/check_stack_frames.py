#!/usr/bin/env python3
"""Reads the stack usage GCC wrote beside each object of the list (-fstack-usage:
<object stem>.su) and fails, naming each function, when one takes a frame
above the limit or one of unbounded size (alloca, variable-length arrays),
but for the functions the --outside-processing file names."""
import argparse
import os
import re
import sys

LINE = re.compile(r'^(?P<where>.+):(?P<line>\d+):(?P<column>\d+):(?P<function>[^\t]*)\t(?P<bytes>\d+)\t(?P<kind>.*)$')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--limit', type=int, required=True)
    parser.add_argument('--source', required=True, help='shown relative to this folder')
    parser.add_argument('--outside-processing', required=True,
                        help='lines "<source>: <function name>" of functions exempt from the limit')
    parser.add_argument('objects', help='a file listing the objects, one a line')
    args = parser.parse_args()
    with open(args.objects, encoding='utf-8') as f:
        objects = sorted({line.strip() for line in f if line.strip()})
    if not objects:
        print(f'{args.objects}: lists no object', file=sys.stderr)
        return 1
    missing, frames = [], {}
    for obj in objects:
        if not re.search(r'\.(c|cc|cpp|cxx)\.o$', obj):
            continue  # assembly and embedded data: no frames
        usage = obj[:-len('.o')] + '.su'
        if not os.path.exists(usage):
            missing.append(obj)
            continue
        with open(usage, encoding='utf-8', errors='replace') as f:
            for text in f:
                match = LINE.match(text.rstrip('\n'))
                if not match:
                    continue
                where = os.path.relpath(match['where'], args.source)
                key = (where, int(match['line']), match['function'])
                frames[key] = max(frames.get(key, (0, ''))[0], int(match['bytes'])), match['kind']
    exempt = set()
    with open(args.outside_processing, encoding='utf-8') as f:
        for text in f:
            text = text.strip()
            if text and not text.startswith('#'):
                where, _, name = text.partition(':')
                exempt.add((where.strip(), name.strip()))
    used = set()

    def exempted(where, function):
        for entry in exempt:
            if entry[0] == where and re.search(r'(^|[\s:*&])' + re.escape(entry[1]) + r'(<|\()', function):
                used.add(entry)
                return True
        return False

    for obj in missing:
        print(f'{obj}: no stack usage beside it (not built, or built without -fstack-usage)', file=sys.stderr)
    over = sorted(((size, kind, key) for key, (size, kind) in frames.items()
                   if (size > args.limit or kind == 'dynamic') and not exempted(key[0], key[2])), reverse=True)
    # A higher limit (the sanitizer build's) may leave an entry below it: it
    # is stale only when it names no function of the audio path at all.
    for key in frames:
        exempted(key[0], key[2])
    for where, name in sorted(exempt - used):
        print(f'{args.outside_processing}: {where}: {name} is no function of the audio path', file=sys.stderr)
    for size, kind, (where, line, function) in over:
        what = 'a frame of unbounded size' if kind == 'dynamic' else f'{size} bytes of stack frame'
        print(f'{where}:{line}: {function}: {what}', file=sys.stderr)
    print(f'{len(frames)} functions of {len(objects)} objects on the audio path; '
          f'{len(over)} above {args.limit} bytes or unbounded')
    return 1 if missing or over or not frames or exempt - used else 0


if __name__ == '__main__':
    sys.exit(main())
