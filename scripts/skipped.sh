# shellcheck shell=bash
# Sourced by the scripts that leave out a part they cannot run here. Written for bash 3.2 too.
#
# skipped REASON: says on standard output that a part is skipped and why, as the one line
# "SKIPPED: REASON" (CTest recognises a skipped test by that line alone). Under CI=true every
# part that can run has to, so it then also says so on standard error and returns 1: the caller
# ends with a failure (`skipped "..." || exit 1`).
skipped() {
    echo "SKIPPED: $1"
    if [ "${CI:-}" = true ]; then
        echo "CI is \"true\": here it has to run." >&2
        return 1
    fi
}
