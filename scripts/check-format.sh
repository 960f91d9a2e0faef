#!/bin/sh
# Fails, naming each line, when a tracked C++ source is not laid out as
# .clang-format says. `make format` rewrites them in place.
set -eu
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 ||
    { echo "clang-format is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
files=$(git ls-files '*.cpp' '*.h') ||
    { echo "check-format: not a git checkout, so no list of tracked sources" >&2; exit 1; }
[ -n "$files" ] || { echo "check-format: no tracked sources" >&2; exit 1; }
# shellcheck disable=SC2086
if ! clang-format --dry-run -Werror $files; then
    echo "check-format: run 'make format' and commit the result" >&2
    exit 1
fi
