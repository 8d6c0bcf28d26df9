#!/usr/bin/env bash
# The documentation against the program: every option --help lists is in
# the README's options table and in the manual page, --help lists the exit
# statuses, and the manual page reads without a warning from groff.
#
#   docs_check.sh GRAINVIEW README.md grainview.1
set -u
GRAINVIEW=$1
README=$2
MANPAGE=$3
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

help=$("$GRAINVIEW" --help) || fail "--help failed"
options=$(printf '%s\n' "$help" | grep -oE '^  (-[a-z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+' | sort -u)
[ "$(printf '%s\n' "$options" | wc -l)" -ge 20 ] || fail "too few options found in --help: $options"
table=$(grep -E '^\| `-' "$README")
for option in $options; do
    printf '%s\n' "$table" | grep -qE -- "\`$option( |\`)" || fail "$option is not in the README's options table"
    grep -qF -- "$(printf '%s' "$option" | sed 's/-/\\-/g')" "$MANPAGE" || fail "$option is not in the manual page"
done
for status in "0 " "1 " "2 " "128+N"; do
    printf "%s\n" "$help" | grep -q "^  $status" || fail "--help does not list exit status $status"
done
for section in DESCRIPTION OPTIONS "THE WINDOW" "THE FRAME FILE" "THE SNAPSHOT FILES" "EXIT STATUS" EXAMPLES; do
    grep -qx ".SH $section" "$MANPAGE" || fail "the manual page has no section $section"
done
if command -v groff >/dev/null 2>&1; then
    warnings=$(groff -man -ww -z "$MANPAGE" 2>&1)
    [ -z "$warnings" ] || fail "groff: $warnings"
fi
[ "$failed" -eq 0 ] && echo PASS
exit "$failed"
