#!/usr/bin/env bash
# Runs a recipe of the README exactly as written, from a folder where build/
# is the build tree under test and examples/ the project's, and checks what
# it printed.
#   (no name)  "Trying it without hardware": ten registers read, and the
#              value written read back, no read failed on the way, and the
#              folder removed;
#   headless   "In automated tests": the device file's registers read, and
#              the value written found in the device saved at the end;
#   headless-fails
#              the same recipe with a program that cannot start (it prints
#              its reason and exits 1 at once, as on a port that does not
#              open): the recipe must fail within seconds, not wait;
#   python     "In automated tests", the Python test of the control channel:
#              saved as test_slave.py and run with python3 -m unittest
#              beside python/ (its client), it passes.
# The headless recipes must leave no folder of their own behind in TMPDIR.
# Usage: run_recipe.sh <README.md> <build folder> [name]
set -euo pipefail
readme=$1
build=$2
name=${3:-}
recipe_name=${name%-fails}
begin="<!-- recipe${recipe_name:+ $recipe_name}: begin -->"
end="<!-- recipe${recipe_name:+ $recipe_name}: end -->"
recipe=$(sed -n "\\|^$begin\$|,\\|^$end\$|p" "$readme" | sed '/^<!--/d; /^```/d')
if [ -z "$recipe" ]; then
  echo "no recipe${name:+ $name} in $readme" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
if [ "$name" = headless-fails ]; then
  mkdir "$work/broken"
  printf '#!/bin/sh\necho "Cannot open the port: no such device" >&2\nexit 1\n' > "$work/broken/varnel"
  chmod +x "$work/broken/varnel"
  ln -s "$work/broken" "$work/build"
else
  ln -s "$(cd "$build" && pwd)" "$work/build"
fi
ln -s "$(cd "$(dirname "$readme")" && pwd)/examples" "$work/examples"
ln -s "$(cd "$(dirname "$readme")" && pwd)/python" "$work/python"
cd "$work"
status=0
if [ "$name" = python ]; then
  printf '%s\n' "$recipe" > test_slave.py
  output=$(TMPDIR="$work/tmp" PYTHONDONTWRITEBYTECODE=1 timeout 60 python3 -m unittest -v test_slave 2>&1) || status=$?
else
  output=$(TMPDIR="$work/tmp" timeout 60 bash -e -c "$recipe" 2>&1) || status=$?
fi
echo "$output"
if [ "$recipe_name" = headless ] && [ -n "$(ls -A "$work/tmp")" ]; then
  echo "the recipe left behind: $(ls -A "$work/tmp")" >&2
  exit 1
fi
if [ "$name" = headless-fails ]; then
  # timeout's 124 is a recipe that waited for the whole minute.
  [ "$status" -ne 0 ] && [ "$status" -ne 124 ] || { echo "the recipe did not fail at once (status $status)" >&2; exit 1; }
  grep -q '^Cannot open the port: no such device$' <<<"$output" || { echo "the program's reason was not shown" >&2; exit 1; }
  exit 0
fi
[ "$status" -eq 0 ] || { echo "the recipe failed" >&2; exit 1; }
case $name in
  "")
    grep -q '^\[10\]:' <<<"$output" || { echo "the ten registers were not read" >&2; exit 1; }
    grep -Eq '^\[3\]:[[:space:]]+1234$' <<<"$output" || { echo "the written value was not read back" >&2; exit 1; }
    if grep -qi 'failed' <<<"$output"; then echo "a read failed on the way" >&2; exit 1; fi
    # (Qt makes its runtime folder there too when XDG_RUNTIME_DIR is not set.)
    if ls "$work/tmp" | grep -q '^tmp\.'; then echo "the recipe left its folder behind" >&2; exit 1; fi
    ;;
  headless)
    grep -Eq '^listening on .*/slave, 19200 8E1, device 17, bus mode$' <<<"$output" \
      || { echo "no ready line" >&2; exit 1; }
    grep -Eq '^\[4\]:[[:space:]]+400$' <<<"$output" || { echo "the device file's registers were not read" >&2; exit 1; }
    grep -q '"address": 10, "value": 4321' <<<"$output" || { echo "the saved device lacks the write" >&2; exit 1; }
    ;;
  python)
    grep -q '^test_set_fault_and_counters .* ok$' <<<"$output" || { echo "the test did not pass" >&2; exit 1; }
    grep -q '^OK$' <<<"$output" || { echo "the test did not pass" >&2; exit 1; }
    if grep -q 'Warning' <<<"$output"; then echo "the test left something open" >&2; exit 1; fi
    if ls "$work/tmp" | grep -q '^tmp'; then echo "the test left its folder behind" >&2; exit 1; fi
    ;;
  *)
    echo "no checks for the recipe $name" >&2
    exit 1
    ;;
esac
