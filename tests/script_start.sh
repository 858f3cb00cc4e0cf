# shellcheck shell=bash
# The start of every shell check of the tests, sourced with $source naming the source tree: a
# scratch folder removed on exit, the CI=true skip rule, and fail.
# Written for bash 3.2 too, the shell macOS ships.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=scripts/skipped.sh disable=SC2154 # $source is set by the check that sources this
. "$source/scripts/skipped.sh"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
