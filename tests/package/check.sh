#!/usr/bin/env bash
# Checks the release files scripts/package makes:
#
#   check.sh kravik_VERSION_ARCH.deb [kravik-VERSION-windows-ARCH.zip ...]
#
# The Debian package:
#   - lintian finds no errors in it;
#   - its dependencies were found from the programs' libraries (SDL2, libpng)
#     and from kravik-render's modules' (FFmpeg's, FluidSynth's);
#   - the modules lie in the folder kravik-render was built to look in, and
#     beside a copy of the unpacked program they make a short video and
#     open the SoundFont synthesiser;
#   - unpacked into a temporary root (dpkg-deb -x), both programs answer
#     --version with their name and the package's version and --help with
#     their usage and status 0, the player without a display;
#   - its desktop entry passes desktop-file-validate, opens MIDI files with
#     "kravik %f", and names the icon, which is there at every size;
#   - its manual pages render under man -l without a warning;
#   - its MIME file gives *.mid and *.midi to audio/midi.
# Each Windows zip holds exactly one folder of its own name with kravik.exe
# and kravik-render.exe for its architecture, README.md, LICENSE,
# THIRD-PARTY.md, and for the GPL of kravik-render.exe's libraries the GPL 2
# (COPYING.GPL-2), SOURCE.md naming the Debian source package of each
# library, and source/ (the build recipe, the copyright files, Kravik's
# source); the programs import only DLLs that ship with Windows.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: check.sh PACKAGE.deb [WINDOWS.zip ...]" >&2
    exit 2
fi
deb=$(realpath "$1")
shift
work=$(mktemp -d /tmp/kravik-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "kravik_${version}_$arch.deb" ] || fail "package file name $(basename "$deb")"

echo "-- lintian $(basename "$deb")"
if ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
    fail "lintian reports errors:"
    cat "$work/lintian.log" >&2
fi
grep -E '^[EW]: ' "$work/lintian.log" || true

depends=$(dpkg-deb -f "$deb" Depends)
for library in libsdl2 libpng libc6 libfluidsynth; do
    grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -q "fluid-soundfont-gm" <<<"$recommends" || fail "Recommends lacks fluid-soundfont-gm: $recommends"

echo "-- the programs, unpacked"
root="$work/root"
dpkg-deb -x "$deb" "$root"
for program in kravik kravik-render; do
    exe="$root/usr/bin/$program"
    [ -x "$exe" ] || { fail "$program is not in the package"; continue; }
    status=0
    text=$(env -u DISPLAY -u WAYLAND_DISPLAY "$exe" --version 2>"$work/err") || status=$?
    [ $status -eq 0 ] || fail "$program --version: status $status"
    [[ "$text" =~ ^$program\ ${version//./\\.}(\ \(.+\))?$ ]] ||
        fail "$program --version printed '$text', not '$program $version'"
    [ -s "$work/err" ] && fail "$program --version wrote on standard error: $(cat "$work/err")"
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY "$exe" --help >"$work/help" 2>"$work/err" || status=$?
    [ $status -eq 0 ] || fail "$program --help: status $status"
    head -n 1 "$work/help" | grep -q "^usage: $program " || fail "$program --help: $(head -n 1 "$work/help")"
    [ -s "$work/err" ] && fail "$program --help wrote on standard error: $(cat "$work/err")"
    echo "$program: $text"
done

echo "-- kravik-render's modules"
# The folder the program looks in after its own: a copy of it alone says
# where it looked, or, where the package is installed on this machine, the
# loader shows where it found the module.
smoke="$work/smoke"
mkdir -p "$smoke"
cp "$root/usr/bin/kravik-render" "$smoke/"
source "$(dirname "$0")/../e2e/smallsong.sh"
smallsong "$smoke/small.mid"
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" "$smoke/kravik-render" -q --video "$smoke/small.mkv" "$smoke/small.mid" \
    2>"$work/err" || true
folder=$(sed -n "s|^kravik-render: --video is not available: no kravik-video.so in $smoke or \(/.*\)\$|\1|p" "$work/err")
[ -n "$folder" ] || folder=$(sed -n 's|.*file=\(/[^ ]*\)/kravik-video\.so .*|\1|p' "$work"/ld.* | head -n 1)
rm -f "$work"/ld.* "$smoke/small.mkv"
if [ -z "$folder" ]; then
    fail "kravik-render alone does not say where it looks for its modules: $(cat "$work/err")"
else
    for module in kravik-video.so kravik-soundfont.so; do
        if [ ! -f "$root$folder/$module" ]; then
            fail "no $module in $folder"
            continue
        fi
        cp "$root$folder/$module" "$smoke/"
        status=0
        case $module in
            kravik-video.so)
                grep -q libavcodec <<<"$depends" || fail "Depends lacks libavcodec: $depends"
                "$smoke/kravik-render" -q --video "$smoke/small.mkv" "$smoke/small.mid" 2>"$work/err" || status=$?
                [ $status -eq 0 ] && [ -s "$smoke/small.mkv" ] ||
                    fail "kravik-render --video with $module: status $status: $(cat "$work/err")"
                ;;
            kravik-soundfont.so)
                # A font that is not there: the module answers for it.
                "$smoke/kravik-render" -q --soundfont "$smoke/none.sf2" -o "$smoke/small.wav" "$smoke/small.mid" \
                    2>"$work/err" || status=$?
                grep -qxF "kravik-render: SoundFont '$smoke/none.sf2': no such file" "$work/err" ||
                    fail "kravik-render --soundfont with $module: status $status: $(cat "$work/err")"
                ;;
        esac
        echo "$module: in $folder, opened"
    done
fi

echo "-- desktop entry, icons, MIME"
desktop="$root/usr/share/applications/kravik.desktop"
if [ -f "$desktop" ]; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate finds fault with kravik.desktop"
    grep -qx 'Exec=kravik %f' "$desktop" || fail "kravik.desktop does not run 'kravik %f'"
    grep -qx 'MimeType=audio/midi;audio/x-midi;' "$desktop" || fail "kravik.desktop does not open audio/midi"
    grep -qx 'Icon=kravik' "$desktop" || fail "kravik.desktop names another icon"
else
    fail "no desktop entry"
fi
for size in 16 22 24 32 48 64 128 256; do
    icon="$root/usr/share/icons/hicolor/${size}x$size/apps/kravik.png"
    if [ ! -f "$icon" ]; then
        fail "no ${size}x$size icon"
        continue
    fi
    # The PNG header: the signature, then the IHDR chunk with the width and
    # height as 32-bit big-endian numbers at bytes 16 and 20.
    read -r -a b < <(od -An -tu1 -j16 -N8 "$icon")
    w=$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))
    h=$(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))
    [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "the ${size}x$size icon is ${w}x$h"
done
mkdir -p "$work/mime/packages"
cp "$root/usr/share/mime/packages/kravik.xml" "$work/mime/packages/" || fail "no MIME file"
if XDG_DATA_HOME="$work" XDG_DATA_DIRS="$work" update-mime-database "$work/mime" 2>"$work/err" && [ ! -s "$work/err" ]; then
    grep -qx 'audio/midi:\*\.mid' "$work/mime/globs" || fail "the MIME file does not give *.mid to audio/midi"
    grep -qx 'audio/midi:\*\.midi' "$work/mime/globs" || fail "the MIME file does not give *.midi to audio/midi"
else
    fail "update-mime-database refuses the MIME file: $(cat "$work/err")"
fi

echo "-- manual pages"
for page in kravik kravik-render; do
    file="$root/usr/share/man/man1/$page.1.gz"
    if [ ! -f "$file" ]; then
        fail "no manual page $page(1)"
        continue
    fi
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" >/dev/null 2>"$work/err" ||
        fail "man cannot render $page(1)"
    [ -s "$work/err" ] && fail "man warns about $page(1): $(cat "$work/err")"
    zcat "$file" | grep -q '^\.SH EXIT STATUS' || fail "$page(1) has no EXIT STATUS"
done
for doc in README.md LICENSE THIRD-PARTY.md copyright changelog.gz; do
    [ -f "$root/usr/share/doc/kravik/$doc" ] || fail "no $doc in /usr/share/doc/kravik"
done

for zip in "$@"; do
    zip=$(realpath "$zip")
    name=$(basename "$zip" .zip)
    echo "-- $name.zip"
    case "$name" in
        kravik-"$version"-windows-x86_64) machine=34404 ;;  # 0x8664, x86-64
        kravik-"$version"-windows-i686) machine=332 ;;      # 0x14c, i386
        *) fail "unexpected zip $name.zip"; continue ;;
    esac
    listing=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
    expected=$(printf '%s\n' "$name/LICENSE" "$name/README.md" "$name/THIRD-PARTY.md" "$name/kravik.exe" \
        "$name/kravik-render.exe" "$name/COPYING.GPL-2" "$name/SOURCE.md" "$name/source/kravik.tar.gz" \
        "$name/source/windows" "$name/source/windowslibs.sh" "$name/source/mingw-i686.cmake" \
        "$name/source/mingw-x86_64.cmake" "$name/source/libsdl2.copyright" "$name/source/libpng1.6.copyright" \
        "$name/source/x264.copyright" "$name/source/ffmpeg.copyright" | sort)
    [ "$listing" = "$expected" ] || fail "$name.zip holds: $listing"
    rm -rf "$work/zip"
    mkdir -p "$work/zip"
    (cd "$work/zip" && cmake -E tar xf "$zip")
    for program in kravik kravik-render; do
        exe="$work/zip/$name/$program.exe"
        [ -f "$exe" ] || continue
        # The PE header's offset is at byte 60; the machine field follows its
        # four-byte signature.
        read -r -a p < <(od -An -tu1 -j60 -N4 "$exe")
        pe=$((p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24)))
        read -r -a m < <(od -An -tu1 -j$((pe + 4)) -N2 "$exe")
        [ $((m[0] | (m[1] << 8))) = $machine ] || fail "$name.zip: $program.exe is not for its architecture"
        # Everything else is linked in: the C and C++ runtimes, threads,
        # SDL2, libpng, zlib.
        imports=$(objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u)
        [ -n "$imports" ] || fail "$name.zip: no imports read from $program.exe"
        for dll in $imports; do
            case "$dll" in
                advapi32.dll | bcrypt.dll | comdlg32.dll | gdi32.dll | imm32.dll | kernel32.dll | msvcrt.dll | ole32.dll | \
                    oleaut32.dll | setupapi.dll | shell32.dll | user32.dll | version.dll | winmm.dll) ;;
                *) fail "$name.zip: $program.exe needs $dll, which Windows does not ship" ;;
            esac
        done
    done
    cmp -s "$work/zip/$name/LICENSE" "$(dirname "$0")/../../LICENSE" || fail "$name.zip: LICENSE differs"
    # kravik-render.exe holds x264 and FFmpeg (GPL): the licence, and where
    # each library's source is, by its Debian source package.
    grep -q "GNU GENERAL PUBLIC LICENSE" "$work/zip/$name/COPYING.GPL-2" 2>/dev/null &&
        grep -q "Version 2, June 1991" "$work/zip/$name/COPYING.GPL-2" || fail "$name.zip: COPYING.GPL-2 is no GPL 2"
    for package in libsdl2 libpng1.6 x264 ffmpeg; do
        grep -Eq "^- $package [^ ]+ \(${package}_[^ ]+\.dsc\)$" "$work/zip/$name/SOURCE.md" 2>/dev/null ||
            fail "$name.zip: SOURCE.md names no source package of $package"
    done
    sources=$(tar -tzf "$work/zip/$name/source/kravik.tar.gz" 2>/dev/null || true)
    grep -qx 'kravik/render/video.cpp' <<<"$sources" || fail "$name.zip: source/kravik.tar.gz holds no Kravik source"
done

if [ $failures -ne 0 ]; then
    echo "package checks: $failures failure(s)" >&2
    exit 1
fi
echo "package checks: passed"
