#!/usr/bin/env bash
# The man page kept in the tree is the one the options of --help make, man
# renders it without a warning, and every option --help names is in it.
# Usage: check_man_page.sh <varnel.1 of the tree> <varnel.1 made by the build> <varnel>
set -euo pipefail
tree=$1
made=$2
varnel=$3
fail() { echo "check_man_page: $*" >&2; exit 1; }

cmp -s "$tree" "$made" || fail "$tree is not what the options of --help make: cp $made $tree"$'\n'"$(diff "$made" "$tree" | head -20)"

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$tree" 2>&1 >/dev/null) || fail "man cannot render $tree"
[ -z "$warnings" ] || fail "man warns:"$'\n'"$warnings"

# Wide enough that no option is hyphenated at a line's end.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=400 man -l "$tree" 2>/dev/null)
options=$("$varnel" --help | grep -oE -- '(^|[ ,[])--?[a-z][a-z-]*' | grep -oE -- '--?[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || fail "--help names no option"
missing=0
while read -r option; do
    if ! grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" <<<"$rendered"; then
        echo "check_man_page: $option of --help is not in the man page" >&2
        missing=1
    fi
done <<<"$options"
[ "$missing" -eq 0 ] || exit 1
echo "$(wc -l <<<"$options") options of --help in the man page, no warning"
