#!/usr/bin/env bash
# readme-recipes.sh and the main job's step that runs it (demo.d/40-readme-recipes.sh),
# on a README of its own: each command is printed as written, once, before what
# it printed, with no shell trace (of the commands, nor of a sourced file's
# functions); the step shows a long output's first lines and keeps all of it in
# its file; a failing command ends the run with a non-zero status.
#   readme_recipes_test.sh <source folder>
set -uo pipefail
src="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$work"/tree
mkdir -p "$tree"/tools/scripts/demo.d "$tree"/tools/scripts/lib "$work"/out
cp "$src"/tools/scripts/readme-recipes.sh "$tree"/tools/scripts/
cp "$src"/tools/scripts/lib/usage.sh "$tree"/tools/scripts/lib/
cp "$src"/tools/scripts/demo.d/40-readme-recipes.sh "$tree"/tools/scripts/demo.d/
printf 'helper() {\n  local inner=1\n  echo "from the helper $inner"\n}\n' > "$tree"/helpers.sh
readme() {
  { echo "## Your own audio"; echo; echo "Text."; echo
    printf '    %s\n' "$@"; echo; echo "## Layout"; } > "$tree"/README.md
}
readme 'greeting=hello' 'printf "%s\n" "$greeting" \' '  again' '. ./helpers.sh' 'helper      # a comment' 'seq 20'
failed=0
fail() { echo "FAIL: $*"; failed=1; }
bash "$tree"/tools/scripts/demo.d/40-readme-recipes.sh "$work" "$work"/out > "$work"/shown.txt 2>&1 ||
  fail "the step failed: $(cat "$work"/shown.txt)"
/usr/bin/python3 - "$work"/out/readme-recipes.txt "$work"/shown.txt <<'PY' || failed=1
import sys
kept = open(sys.argv[1]).read().splitlines()
shown = open(sys.argv[2]).read().splitlines()
problems = []
# The whole run, kept: each command once, as written, then its output; nothing else.
expected = ["$ greeting=hello", '$ printf "%s\\n" "$greeting" \\', "    again", "hello", "again", "$ . ./helpers.sh",
            "$ helper      # a comment", "from the helper 1", "$ seq 20"] + [str(n) for n in range(1, 21)]
body = [line for line in kept if not line.startswith("-- ")]
if body != expected:
    problems.append("kept %r, expected %r" % (body, expected))
if kept[:1] and "fresh" not in kept[0] or kept[-1:] != ["-- the README's recipes ran"]:
    problems.append("the first and last lines: %r, %r" % (kept[:1], kept[-1:]))
# Shown: the long output cut to its first six lines and a pointer to the file.
tail = shown[shown.index("$ seq 20") + 1:] if "$ seq 20" in shown else shown
if tail[:7] != [str(n) for n in range(1, 7)] + ["  ... 14 more lines (all in %s)" % sys.argv[1]]:
    problems.append("shown after seq 20: %r" % tail)
for problem in problems:
    print("FAIL:", problem)
sys.exit(1 if problems else 0)
PY
# A failing command ends the run there, and the step fails with it.
readme 'echo before' 'false' 'echo after'
if bash "$tree"/tools/scripts/demo.d/40-readme-recipes.sh "$work" "$work"/out > "$work"/shown.txt 2>&1; then
  fail "a failing recipe: the step succeeded"
fi
grep -qx "echo after\|after" "$work"/out/readme-recipes.txt && fail "a failing recipe: the run went on past it"
grep -qx '\$ false' "$work"/out/readme-recipes.txt || fail "a failing recipe: not printed: $(cat "$work"/out/readme-recipes.txt)"
[ "$failed" -eq 0 ] && echo "the recipes print each command once, as written, and no trace"
exit "$failed"
