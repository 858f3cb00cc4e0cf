# shellcheck shell=bash
# Sourced by the dependency checks: puts stand-ins for the package managers into $scratch/bin,
# each of which only appends its call to $scratch/calls.
# shellcheck disable=SC2154 # $scratch comes from tests/script_start.sh
shims=$scratch/bin
mkdir "$shims"
for manager in apt-get apt aptitude dpkg brew; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$manager" "$scratch/calls" > "$shims/$manager"
done
