#!/usr/bin/env bash
# Checks the package sets of scripts/install-dependencies on a Debian-like system, with the
# package managers replaced by stand-ins that only record their calls:
#   - with everything of a set installed, no package manager is called at all;
#   - with nothing installed, --build asks for exactly what builds the tool and the simulator
#     (scripts/demo), and the full sets for the test and lint tools besides.
# `check.sh SOURCE_DIR`
set -euo pipefail
source=$1
# shellcheck source=tests/script_start.sh
. "$source/tests/script_start.sh"

real_dpkg_query=$(command -v dpkg-query || true)
if [ -z "$real_dpkg_query" ]; then
    skipped "the package sets are Debian's and need dpkg-query" || exit 1
    exit 0
fi

# shellcheck source=tests/dependencies/recording_managers.sh
. "$source/tests/dependencies/recording_managers.sh"
# With NOTHING_INSTALLED set, dpkg-query knows no package; otherwise the system's answers.
# shellcheck disable=SC2016 # expanded by the stand-in, not here
printf '#!/bin/sh\n[ -z "${NOTHING_INSTALLED:-}" ] || exit 1\nexec "%s" "$@"\n' \
    "$real_dpkg_query" > "$shims/dpkg-query"
chmod +x "$shims"/*

# What one run asked to install, one package a line, whether it called apt-get (as root) or only
# named them (as a user).
asked_for() {
    : > "$scratch/calls"
    PATH=$shims:$PATH "$source/scripts/install-dependencies" "$@" 2> "$scratch/stderr" ||
        fail "install-dependencies $* failed: $(cat "$scratch/stderr")"
    {
        sed -n 's/^apt-get install -y -qq --no-install-recommends //p' "$scratch/calls"
        sed -n 's/^Please install: \(.*\) (as root: .*/\1/p' "$scratch/stderr"
    } | tr ' ' '\n' | sed '/^$/d'
}

# What builds the tool and the simulator is there, or this build could not have run.
asked_for --build > "$scratch/asked"
[ ! -s "$scratch/calls" ] || fail "a package manager was called with nothing missing: $(cat "$scratch/calls")"
[ ! -s "$scratch/asked" ] || fail "asked for installed packages: $(cat "$scratch/asked")"

export NOTHING_INSTALLED=1
# set | packages it must ask for | packages it must not ask for
while IFS='|' read -r option wanted unwanted; do
    asked_for ${option:+"$option"} > "$scratch/asked"
    for package in $wanted; do
        grep -qx -- "$package" "$scratch/asked" ||
            fail "install-dependencies ${option:-(full set)} does not ask for $package"
    done
    for package in $unwanted; do
        if grep -qx -- "$package" "$scratch/asked"; then
            fail "install-dependencies ${option:-(full set)} asks for $package"
        fi
    done
done << 'CASES'
--build|cmake make g++|libgtest-dev libbenchmark-dev clang clang-tidy qemu-system-x86 qemu-user-static g++-aarch64-linux-gnu wine
|cmake make g++ libgtest-dev libbenchmark-dev clang clang-tidy qemu-system-x86 qemu-user-static g++-aarch64-linux-gnu g++-arm-linux-gnueabi|wine
--windows|cmake make g++ libgtest-dev clang qemu-user-static g++-mingw-w64-x86-64 wine unzip|
CASES
# The build set is those three and nothing else.
asked_for --build | sort > "$scratch/asked"
printf '%s\n' cmake g++ make > "$scratch/expected"
diff "$scratch/expected" "$scratch/asked" > /dev/null ||
    fail "--build asks for other packages: $(tr '\n' ' ' < "$scratch/asked")"
echo "ok: dependency sets"
