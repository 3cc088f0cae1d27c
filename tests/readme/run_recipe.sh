#!/usr/bin/env bash
# Runs a recipe of the README exactly as written, from a folder where build/
# is the build tree under test and examples/ the project's, and checks what
# it printed.
#   (no name)  "Trying it without hardware": ten registers read, and the
#              value written read back, no read failed on the way, and the
#              folder removed;
#   headless   "In automated tests": the device file's registers read, and
#              the value written found in the device saved at the end;
#   python     "In automated tests", the Python test of the control channel:
#              saved as test_slave.py and run with python3 -m unittest, it
#              passes.
# Usage: run_recipe.sh <README.md> <build folder> [name]
set -euo pipefail
readme=$1
build=$2
name=${3:-}
begin="<!-- recipe${name:+ $name}: begin -->"
end="<!-- recipe${name:+ $name}: end -->"
recipe=$(sed -n "\\|^$begin\$|,\\|^$end\$|p" "$readme" | sed '/^<!--/d; /^```/d')
if [ -z "$recipe" ]; then
  echo "no recipe${name:+ $name} in $readme" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$(cd "$build" && pwd)" "$work/build"
ln -s "$(cd "$(dirname "$readme")" && pwd)/examples" "$work/examples"
mkdir "$work/tmp"   # the recipe's mktemp -d, to see that it cleans up
cd "$work"
if [ "$name" = python ]; then
  printf '%s\n' "$recipe" > test_slave.py
  output=$(TMPDIR=$work/tmp timeout 60 python3 -m unittest -v test_slave 2>&1) \
    || { echo "$output"; echo "the recipe failed" >&2; exit 1; }
else
  output=$(TMPDIR=$work/tmp timeout 60 bash -e -c "$recipe" 2>&1) || { echo "$output"; echo "the recipe failed" >&2; exit 1; }
fi
echo "$output"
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
