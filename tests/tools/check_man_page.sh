#!/bin/sh
# Renders the man page and fails on any warning, and checks that every
# command-line option has an entry of its own. The option letters are the
# server's unless a second argument lists others; a word there starting
# with "--" is a long option (written \-\-name in the page).
set -u
page="$1"
letters="${2:-c t x p e l a d r f n s N v w T b H h V}"
if ! command -v groff >/dev/null 2>&1; then
    echo "groff is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
fi
warnings=$(groff -ww -man -z "$page" 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$warnings" ]; then
    printf 'groff -ww -man -z %s (exit %s):\n%s\n' "$page" "$status" "$warnings" >&2
    exit 1
fi
missing=""
for letter in $letters; do
    case "$letter" in
        --*) sed 's/\\//g' "$page" | grep -Eq -- "^\.BI? $letter( |\$)" || missing="$missing $letter" ;;
        *) grep -Eq "^\.BI? \\\\-$letter( |\$)" "$page" || missing="$missing -$letter" ;;
    esac
done
if [ -n "$missing" ]; then
    echo "options without an entry in $page:$missing" >&2
    exit 1
fi
