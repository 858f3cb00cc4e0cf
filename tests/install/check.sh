#!/usr/bin/env bash
# Checks what a user installs:
#   check.sh tree|manual|tgz|deb|lintian|zip|release BUILD_DIR SOURCE_DIR [OBJDUMP]
#   tree    cmake --install into a scratch DESTDIR, then the installed tool and simulator work
#   manual  both manual pages render with no warning (man-db with groff, or mandoc)
#   tgz     the .tar.gz holds what it should, and the tool unpacked from it works
#   deb     the Debian package holds what it should, and the tool unpacked from it works
#   lintian lintian --pedantic finds nothing in the Debian package of BUILD_DIR (any build, a
#           cross build's too), not even an informational tag
#   zip     the Windows zip holds the stripped .exe with its resources, the licence, the notices of
#           the code of others in the .exe and a README for users, both with CR LF line ends
#           (OBJDUMP: the cross build's objdump)
#   release scripts/release, given the trees of the test build (--tree PART=DIR... in place of
#           OBJDUMP), makes each release file, its sums and its build information (Debian only)
# Written for bash 3.2 too, the shell macOS ships.
set -euo pipefail
mode=$1 build=$2 source=$3
# shellcheck source=tests/script_start.sh
. "$source/tests/script_start.sh"

# The usage text and a write of every byte value, with programs from bin directory $1.
check_programs() {
    local bin=$1 out status
    out=$("$bin/eeprom-writer" | od -An -c | tr -s ' \n' ' ') || fail "usage exited non-zero"
    local expected
    expected=$(printf 'EEPROM-Writer for Quillbox\t2011-07-02\r\nThis tool writes a file to the external EEPROM of the Quillbox\r\n\r\nFor more information visit: https://quillbox.example.org/eeprom-writer\r\n\r\nUsage: %s <port> <file>\r\nExample: %s COM1 eeprom.bin\r\n\r\n' \
        "$bin/eeprom-writer" "$bin/eeprom-writer" | od -An -c | tr -s ' \n' ' ')
    [ "$out" = "$expected" ] || fail "usage text of $bin/eeprom-writer differs"

    # shellcheck disable=SC2059 # the format is the octal escape of one byte, made on purpose
    for value in $(seq 0 255); do printf "\\$(printf %o "$value")"; done > "$scratch/data.bin"
    status=0
    "$bin/quillbox-sim" --image "$scratch/eeprom.img" -- \
        "$bin/eeprom-writer" '{}' "$scratch/data.bin" > "$scratch/out" 2> "$scratch/err" || status=$?
    [ "$status" = 0 ] || fail "the installed tool ended with status $status: $(cat "$scratch/err")"
    cmp -n 256 "$scratch/data.bin" "$scratch/eeprom.img" || fail "the device does not hold the file"
    grep -q 'Writing to EEPROM... 000.195%' "$scratch/out" || fail "no last progress line"
    rm -f "$scratch/eeprom.img"
}

case $mode in
tree)
    DESTDIR=$scratch/root cmake --install "$build" --prefix /usr/local > /dev/null
    for file in bin/eeprom-writer bin/quillbox-sim share/man/man1/eeprom-writer.1 \
        share/man/man1/quillbox-sim.1 share/doc/eeprom-writer/README.md \
        share/doc/eeprom-writer/LICENSE; do
        [ -f "$scratch/root/usr/local/$file" ] || fail "not installed: $file"
    done
    check_programs "$scratch/root/usr/local/bin"
    ;;
manual)
    for page in eeprom-writer quillbox-sim; do
        # man-db (Linux) renders with groff's warnings on; elsewhere mandoc, whose lint mode
        # reports the same kind of fault.
        if man --version 2> /dev/null | grep -q '^man '; then
            MANWIDTH=80 man --warnings=w -l "$build/man/$page.1" > "$scratch/page" 2> "$scratch/warnings"
        elif command -v mandoc > /dev/null; then
            mandoc -T lint -W warning "$build/man/$page.1" > "$scratch/warnings" 2>&1 || true
            mandoc -T utf8 "$build/man/$page.1" | col -b > "$scratch/page"
        else
            fail "neither man-db nor mandoc is installed"
        fi
        [ ! -s "$scratch/warnings" ] || fail "$page.1: $(cat "$scratch/warnings")"
        # At 80 columns groff may hyphenate plain words, never a name: a command, a path, an
        # option, a file name, a word with a capital (Windows, EEPROM). In UTF-8 the break is the
        # only U+2010, as man-db renders a written hyphen as "-". mandoc does not hyphenate.
        if man --version 2> /dev/null | grep -q '^man '; then
            LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$build/man/$page.1" 2> /dev/null |
                LC_ALL=C awk '
                    broken != "" { word = broken $1
                                   sub(/[[:punct:]]+$/, "", word)
                                   if (word ~ /[^a-z]/) print word
                                   broken = "" }
                    /\342\200\220$/ { broken = $NF; sub(/\342\200\220$/, "", broken)
                                     sub(/^[[:punct:]]*/, "", broken) }' > "$scratch/broken"
            [ ! -s "$scratch/broken" ] ||
                fail "$page.1 breaks names across lines: $(tr '\n' ' ' < "$scratch/broken")"
        fi
        grep -q 'EXIT STATUS' "$scratch/page" || fail "$page.1 did not render"
        grep -q "$(sed -n 's/^project(eeprom-writer VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")" \
            "$scratch/page" || fail "$page.1 does not carry the project's version"
    done
    ;;
tgz)
    (cd "$build" && cpack -G TGZ -B "$scratch/package" > /dev/null)
    package=$(ls "$scratch"/package/eeprom-writer-*.tar.gz)
    top=$(basename "$package" .tar.gz)
    tar -tzf "$package" | grep -v '/$' | sort > "$scratch/list"
    printf '%s\n' "$top/bin/eeprom-writer" "$top/bin/quillbox-sim" \
        "$top/share/doc/eeprom-writer/README.md" "$top/share/doc/eeprom-writer/LICENSE" \
        "$top/share/man/man1/eeprom-writer.1" \
        "$top/share/man/man1/quillbox-sim.1" | sort > "$scratch/expected"
    diff "$scratch/expected" "$scratch/list" > /dev/null ||
        fail "the archive holds other files: $(diff "$scratch/expected" "$scratch/list")"
    # Every entry root's (GNU tar lists "0/0", bsdtar the two numbers) and in name order,
    # whoever built it.
    tar -tzvf "$package" --numeric-owner | awk '$2 != "0/0" && !($3 == "0" && $4 == "0")' \
        > "$scratch/not-root"
    [ ! -s "$scratch/not-root" ] || fail "entries not owned by root: $(cat "$scratch/not-root")"
    tar -tzf "$package" | LC_ALL=C sort -c 2> /dev/null || fail "the entries are not in name order"
    mkdir "$scratch/unpacked"
    tar -xzf "$package" -C "$scratch/unpacked"
    check_programs "$scratch/unpacked/$top/bin"
    ;;
deb)
    (cd "$build" && cpack -G DEB -B "$scratch/package" > /dev/null)
    package=$(ls "$scratch"/package/eeprom-writer_*_*.deb)
    dpkg-deb -c "$package" | awk '{print $6}' | grep -v '/$' | sort > "$scratch/list"
    doc=./usr/share/doc/eeprom-writer
    printf '%s\n' ./usr/bin/eeprom-writer ./usr/bin/quillbox-sim \
        ./usr/share/man/man1/eeprom-writer.1.gz ./usr/share/man/man1/quillbox-sim.1.gz \
        "$doc/README.md.gz" "$doc/changelog.Debian.gz" "$doc/copyright" \
        ./usr/share/lintian/overrides/eeprom-writer | sort > "$scratch/expected"
    diff "$scratch/expected" "$scratch/list" > /dev/null ||
        fail "the package holds other files: $(diff "$scratch/expected" "$scratch/list")"
    dpkg-deb -f "$package" Depends | grep -q 'libc6' || fail "no library dependencies filled in"
    dpkg-deb -x "$package" "$scratch/unpacked"
    # The pages and the README as built, compressed; the copyright file with the licence of
    # LICENSE, as Debian's format indents it.
    for page in eeprom-writer quillbox-sim; do
        gzip -dc "$scratch/unpacked/usr/share/man/man1/$page.1.gz" |
            cmp -s - "$build/man/$page.1" || fail "$page.1.gz is not the built manual page"
    done
    gzip -dc "$scratch/unpacked/$doc/README.md.gz" | cmp -s - "$source/README.md" ||
        fail "README.md.gz is not the README"
    sed -n '/^Permission/,$p' "$source/LICENSE" > "$scratch/terms"
    sed -e '1,/^License: Expat$/d' -e 's/^ //' -e 's/^\.$//' "$scratch/unpacked/$doc/copyright" |
        cmp -s - "$scratch/terms" || fail "the copyright file does not carry the licence of LICENSE"
    grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$source/LICENSE")" \
        "$scratch/unpacked/$doc/copyright" || fail "the copyright file names other holders"
    check_programs "$scratch/unpacked/usr/bin"
    ;;
zip)
    objdump=$4
    if ! command -v unzip > /dev/null; then
        skipped "the zip's contents, which need unzip (apt-get install unzip)" || exit 1
        exit 0
    fi
    (cd "$build" && cpack -G ZIP -B "$scratch/package" > /dev/null)
    package=$(ls "$scratch"/package/eeprom-writer-*-win64.zip)
    unzip -Z1 "$package" | sort > "$scratch/list"
    printf '%s\n' LICENSE README.txt THIRD-PARTY-NOTICES.txt eeprom-writer.exe > "$scratch/expected"
    diff "$scratch/expected" "$scratch/list" > /dev/null ||
        fail "the zip holds other files: $(diff "$scratch/expected" "$scratch/list")"
    unzip -q "$package" -d "$scratch/unpacked"
    exe=$scratch/unpacked/eeprom-writer.exe
    "$objdump" -h "$exe" > "$scratch/sections"
    grep -q ' \.rsrc ' "$scratch/sections" || fail "the .exe has no resources"
    if grep ' \.debug' "$scratch/sections"; then
        fail "the .exe keeps its debug information"
    fi
    "$objdump" -t "$exe" > "$scratch/symbols"
    grep -qx 'no symbols' "$scratch/symbols" || fail "the .exe keeps its symbols"
    cmp "$source/LICENSE" "$scratch/unpacked/LICENSE" || fail "the zip's LICENSE is not the licence"
    # CR LF and nothing else: as many CRs as LFs, each one ending a line, and the last byte an LF.
    for text in README.txt THIRD-PARTY-NOTICES.txt; do
        file=$scratch/unpacked/$text
        lfs=$(tr -cd '\n' < "$file" | wc -c | tr -d ' ')
        crs=$(tr -cd '\r' < "$file" | wc -c | tr -d ' ')
        cr_lines=$(grep -c $'\r$' "$file" || true)
        last=$(tail -c 1 "$file" | od -An -tx1 | tr -d ' \n')
        [ "$lfs" -gt 0 ] || fail "$text is empty"
        if [ "$crs" != "$lfs" ] || [ "$cr_lines" != "$lfs" ] || [ "$last" != 0a ]; then
            fail "$text has line ends other than CR LF ($lfs LF, $crs CR, $cr_lines CR LF)"
        fi
    done
    readme=$scratch/unpacked/README.txt
    # The .exe holds winpthreads, whose notice has to come with it, and the mingw-w64 runtime.
    notices=$scratch/unpacked/THIRD-PARTY-NOTICES.txt
    grep -q '^Files: mingw-w64-libraries/winpthreads/\*' "$notices" ||
        fail "THIRD-PARTY-NOTICES.txt lacks the notices of winpthreads"
    grep -q '^Files: mingw-w64-crt/' "$notices" ||
        fail "THIRD-PARTY-NOTICES.txt lacks the notices of the mingw-w64 runtime"
    grep -q "^eeprom-writer $(sed -n 's/^project(eeprom-writer VERSION \([0-9.]*\).*/\1/p' \
        "$source/CMakeLists.txt") for Windows"$'\r$' "$readme" || fail "README.txt lacks the version"
    ;;
release)
    # scripts/release with the test build's trees (`--tree PART=DIR` after SOURCE_DIR), then
    # what it made, seen from outside: one flat folder with each file this system can build, the
    # sums, the build information, the 32-bit ARM tool as ARMv6 code and the embedded code of
    # others declared; then the folders of two systems combined into one.
    shift 3
    dist=$scratch/dist
    "$source/scripts/release" "$@" "$dist" > "$scratch/release.log" 2>&1 ||
        fail "scripts/release failed: $(cat "$scratch/release.log")"
    # A part this machine cannot build (under CI=true the script failed instead).
    if grep -q '^SKIPPED: ' "$scratch/release.log"; then
        skipped "the release folder, as scripts/release left out $(sed -n 's/^SKIPPED: //p' \
            "$scratch/release.log" | tr '\n' ' ')"
        exit 0
    fi
    version=$(sed -n 's/^project(eeprom-writer VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
    revision=$(sed -n '1s/^eeprom-writer ([^)]*-\([^)]*\)).*/\1/p' "$source/packaging/debian/changelog")
    info=build-info-linux-$(uname -m).txt
    printf '%s\n' SHA256SUMS "$info" "eeprom-writer-$version-win64.zip" \
        "eeprom-writer_$version-${revision}_$(dpkg --print-architecture).deb" \
        "eeprom-writer_$version-${revision}_arm64.deb" "eeprom-writer_$version-${revision}_armhf.deb" |
        LC_ALL=C sort -u > "$scratch/expected"
    (cd "$dist" && ls -A) | LC_ALL=C sort > "$scratch/list"
    diff "$scratch/expected" "$scratch/list" > /dev/null ||
        fail "the release folder holds other files: $(diff "$scratch/expected" "$scratch/list")"
    (cd "$dist" && sha256sum --strict -c SHA256SUMS > /dev/null) || fail "SHA256SUMS does not check"
    [ "$(wc -l < "$dist/SHA256SUMS")" = $(($(wc -l < "$scratch/expected") - 1)) ] ||
        fail "SHA256SUMS does not cover every other file: $(cat "$dist/SHA256SUMS")"
    # The time every package carries is the changelog's, as dpkg reads it.
    trailer=$(sed -n 's/^ -- .*>  //p' "$source/packaging/debian/changelog" | head -n 1)
    epoch=${SOURCE_DATE_EPOCH:-$(date -d "$trailer" +%s)}
    grep -qx "SOURCE_DATE_EPOCH=$epoch" "$dist/$info" ||
        fail "$info does not say SOURCE_DATE_EPOCH=$epoch"
    for tool in cmake arm-linux-gnueabi-g++ x86_64-w64-mingw32-g++-posix; do
        grep -q "^  $tool: " "$dist/$info" || fail "$info does not give the version of $tool"
    done
    for package in "$dist"/*.deb; do
        arch=$(dpkg-deb -f "$package" Architecture)
        [ "$(basename "$package")" = "eeprom-writer_$version-${revision}_$arch.deb" ] ||
            fail "$(basename "$package") is for $arch"
        [ "$(dpkg-deb -f "$package" Version)" = "$version-$revision" ] ||
            fail "$(basename "$package") has version $(dpkg-deb -f "$package" Version)"
        built_using=$(dpkg-deb -f "$package" Built-Using)
        dpkg-deb -x "$package" "$scratch/$arch"
        copyright=$scratch/$arch/usr/share/doc/eeprom-writer/copyright
        if [ "$arch" = "$(dpkg --print-architecture)" ]; then
            [ -z "$built_using" ] || fail "the $arch package, linked dynamically, is Built-Using $built_using"
            continue
        fi
        # Static: the C library and GCC's runtime are in the binary, and declared.
        [[ $built_using =~ ^glibc\ \(=\ [^\)]+\),\ gcc-[0-9]+\ \(=\ [^\)]+\)$ ]] ||
            fail "the $arch package is Built-Using \"$built_using\", not glibc and gcc"
        grep -q '^License: LGPL-2.1+$' "$copyright" || fail "the $arch package's copyright lacks the LGPL"
        grep -qF "$built_using" "$copyright" || fail "the $arch package's copyright names other sources"
    done
    # The ARM11 of the Raspberry Pi 1 and Zero runs ARMv6 code, without Thumb-2.
    readelf -A "$scratch/armhf/usr/bin/eeprom-writer" > "$scratch/attributes"
    grep -Eq '^  Tag_CPU_arch: v(4|4T|5T|5TE|5TEJ|6|6KZ|6K)$' "$scratch/attributes" ||
        fail "the armhf tool is not ARMv6 code: $(grep Tag_CPU_arch "$scratch/attributes")"
    if grep -q 'Thumb-2' "$scratch/attributes"; then
        fail "the armhf tool holds Thumb-2 code, which an ARMv6 lacks"
    fi
    # A listing first: grep -q would end the pipe early, and pipefail take that for a failure.
    unzip -Z1 "$dist/eeprom-writer-$version-win64.zip" > "$scratch/zip-list"
    grep -qx THIRD-PARTY-NOTICES.txt "$scratch/zip-list" ||
        fail "the zip does not carry the notices of the code of others in the .exe"
    grep -q "^runs: armhf package, qemu-arm -cpu arm1176$" "$scratch/release.log" ||
        fail "scripts/release did not run the armhf tool on an ARMv6: $(cat "$scratch/release.log")"

    # Two systems' folders, each with its own sums, make one release; a file in both is refused.
    mkdir "$scratch/linux" "$scratch/windows"
    cp "$dist"/*.deb "$dist/$info" "$scratch/linux/"
    cp "$dist"/*.zip "$scratch/windows/"
    (cd "$scratch/linux" && sha256sum -- * > SHA256SUMS)
    (cd "$scratch/windows" && sha256sum -- * > SHA256SUMS)
    "$source/scripts/release" --combine "$scratch/combined" "$scratch/linux" "$scratch/windows" \
        > /dev/null || fail "scripts/release --combine failed"
    diff -r "$dist" "$scratch/combined" > /dev/null ||
        fail "the combined folder differs: $(diff -r "$dist" "$scratch/combined")"
    if "$source/scripts/release" --combine "$scratch/twice" "$scratch/linux" "$scratch/linux" \
        > /dev/null 2>&1; then
        fail "scripts/release --combine took the same file from two folders"
    fi
    echo "release: $(tr '\n' ' ' < "$scratch/list")"
    ;;
lintian)
    if ! command -v lintian > /dev/null; then
        skipped "lintian is not installed (apt-get install lintian)" || exit 1
        exit 0
    fi
    (cd "$build" && cpack -G DEB -B "$scratch/package" > /dev/null)
    package=$(ls "$scratch"/package/eeprom-writer_*_*.deb)
    # lintian warns when it runs as root, as CI does: that line is no finding.
    lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$package" \
        2> >(grep -v '^running with root privileges is not recommended!$' >&2) ||
        fail "lintian finds fault with $(basename "$package")"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
