#!/usr/bin/env bash
# Runs scripts/demo on a copy of the sources, with the package managers replaced by stand-ins
# that record their calls and a dpkg-query that knows only the build set (CMake, make, g++) as
# installed: the demo must build, write its sample and call no package manager, neither for the
# build set, which is there, nor for the test and lint tools, which it must not want. As root it
# runs as nobody, as the tool and the simulator run in every test.
# `demo.sh SOURCE_DIR`
set -euo pipefail
source=$1
# shellcheck source=tests/script_start.sh
. "$source/tests/script_start.sh"
chmod 755 "$scratch"

real_dpkg_query=$(command -v dpkg-query || true)
if [ -z "$real_dpkg_query" ] || ! git -C "$source" rev-parse --git-dir > /dev/null 2>&1; then
    skipped "the demo's dependencies, which need dpkg-query and a git checkout" || exit 1
    exit 0
fi

# The sources as they are in the working tree, without any build tree.
mkdir "$scratch/src"
(cd "$source" && git ls-files --cached --others --exclude-standard -z |
    xargs -0 cp --parents -t "$scratch/src")

# shellcheck source=tests/dependencies/recording_managers.sh
. "$source/tests/dependencies/recording_managers.sh"
# shellcheck disable=SC2016 # expanded by the stand-in, not here
printf '#!/bin/sh\nfor package; do :; done\ncase "$package" in cmake | make | g++) exec "%s" "$@" ;; esac\nexit 1\n' \
    "$real_dpkg_query" > "$shims/dpkg-query"
chmod +x "$shims"/*
: > "$scratch/calls"
chmod 666 "$scratch/calls"

run_as=()
if [ "$(id -u)" = 0 ]; then
    chown -R nobody "$scratch/src"
    run_as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi
status=0
"${run_as[@]}" env PATH="$shims:$PATH" HOME="$scratch/src" "$scratch/src/scripts/demo" \
    > "$scratch/out" 2> "$scratch/err" || status=$?
[ "$status" = 0 ] || fail "the demo ended with status $status: $(tail -5 "$scratch/err")"
[ ! -s "$scratch/calls" ] || fail "the demo called a package manager: $(cat "$scratch/calls")"
if grep 'Please install' "$scratch/err"; then
    fail "the demo wants more than the build set"
fi
grep -q '^The device holds the file' "$scratch/out" || fail "the demo did not write its sample"
echo "ok: the demo installs nothing that is there"
