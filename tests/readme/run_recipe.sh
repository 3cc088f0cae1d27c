#!/usr/bin/env bash
# Runs the README's "trying it without hardware" recipe exactly as written,
# from a folder where build/ is the build tree under test, and checks what
# mbpoll printed: ten registers read, and the value written read back.
# Usage: run_recipe.sh <README.md> <build folder>
set -euo pipefail
readme=$1
build=$2
recipe=$(sed -n '/<!-- recipe: begin -->/,/<!-- recipe: end -->/p' "$readme" | sed '/^<!--/d; /^```/d')
if [ -z "$recipe" ]; then
  echo "no recipe in $readme" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$(cd "$build" && pwd)" "$work/build"
cd "$work"
output=$(timeout 60 bash -e -c "$recipe" 2>&1) || { echo "$output"; echo "the recipe failed" >&2; exit 1; }
echo "$output"
grep -q '^\[10\]:' <<<"$output" || { echo "the ten registers were not read" >&2; exit 1; }
grep -Eq '^\[3\]:[[:space:]]+1234$' <<<"$output" || { echo "the written value was not read back" >&2; exit 1; }
