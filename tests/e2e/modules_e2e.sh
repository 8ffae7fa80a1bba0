# kravik-render's modules: the program itself needs none of FFmpeg's
# libraries or FluidSynth's, a run without --video or --soundfont maps none
# of them and a run with one maps them; a module that cannot be loaded
# makes --video and --soundfont refuse with status 2 and one line saying
# why, leaving nothing behind. Needs no display.
set -euo pipefail
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"
: "${KRAVIK_MODULE_FOLDER:?KRAVIK_MODULE_FOLDER names the folder the modules are installed in}"
work=$(mktemp -d /tmp/kravik-modules-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/smallsong.sh"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

smallsong "$work/small.mid"
heavy='lib(avcodec|avformat|avutil|swscale|swresample|fluidsynth)\.so'

# What the program links by name.
needed=$(readelf -d "$KRAVIK_RENDER" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf finds no libraries in $KRAVIK_RENDER"
if grep -Eq "$heavy" <<<"$needed"; then
    fail "kravik-render links $(grep -E "$heavy" <<<"$needed" | tr '\n' ' ')"
fi

# The files the dynamic loader maps in a run, one name a line.
mapped() {
    LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" "$KRAVIK_RENDER" "$@" >/dev/null 2>"$work/err" ||
        fail "kravik-render $*: status $?: $(cat "$work/err")"
    sed -n 's/^[[:space:]]*[0-9]*:[[:space:]]*file=\([^ ]*\) .*/\1/p' "$work"/ld.* | sort -u
    rm -f "$work"/ld.*
}

# Runs without the two options: the WAV, pictures, the summary.
for run in "-q --json $work/small.mid" "-q -o $work/out.wav --png 30=$work/out.png $work/small.mid"; do
    # shellcheck disable=SC2086
    files=$(mapped $run)
    [ -n "$files" ] || fail "LD_DEBUG shows no files mapped by kravik-render $run"
    if grep -Eq "$heavy|kravik-(video|soundfont)" <<<"$files"; then
        fail "kravik-render $run maps $(grep -E "$heavy|kravik-" <<<"$files" | tr '\n' ' ')"
    fi
done
rm -f "$work/out.wav" "$work/out.png"

# And with them, what they need: the check above sees what it looks for.
if [ -n "${KRAVIK_VIDEO_MODULE:-}" ]; then
    files=$(mapped -q --video "$work/out.mkv" "$work/small.mid")
    grep -q 'kravik-video\.so' <<<"$files" || fail "--video did not open kravik-video.so: $files"
    grep -q 'libavcodec\.so' <<<"$files" || fail "--video did not map libavcodec: $files"
    grep -q 'libfluidsynth\.so' <<<"$files" && fail "--video without --soundfont maps libfluidsynth"
fi
if [ -n "${KRAVIK_SOUNDFONT_MODULE:-}" ] && [ -f /usr/share/sounds/sf2/FluidR3_GM.sf2 ]; then
    files=$(mapped -q --soundfont default -o "$work/out.wav" "$work/small.mid")
    grep -q 'libfluidsynth\.so' <<<"$files" || fail "--soundfont did not map libfluidsynth: $files"
    grep -Eq 'libavcodec\.so' <<<"$files" && fail "--soundfont without --video maps libavcodec"
fi
rm -f "$work/out.mkv" "$work/out.wav"

# kravik-render alone in a folder of its own: with a module there that is
# no library, and (when none is installed in the configured folder) with
# none. Each refusal is one line on standard error, status 2, before the
# song is read, with no file and nothing on standard output.
alone="$work/alone"
mkdir "$alone"
cp "$KRAVIK_RENDER" "$alone/kravik-render"
refuses() {
    local option=$1 module=$2 said=$3
    shift 3
    local status=0
    "$alone/kravik-render" "$@" "$work/small.mid" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = 2 ] || fail "$option with $module missing: status $status, not 2: $(cat "$work/err")"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "$option with $module missing said: $(cat "$work/err")"
    grep -qxF "kravik-render: $option is not available: $said" "$work/err" ||
        fail "$option with $module missing said: $(cat "$work/err"), not: $said"
    [ -s "$work/out" ] && fail "$option with $module missing wrote on standard output"
    local left
    left=$(cd "$alone" && ls -A | grep -v -x -e kravik-render -e "$module" || true)
    [ -z "$left" ] || fail "$option with $module missing left: $left"
}
for case in "--video kravik-video.so --video $alone/out.mkv" "--video kravik-video.so --video -" \
    "--soundfont kravik-soundfont.so --soundfont default -o $alone/out.wav"; do
    read -r option module args <<<"$case"
    echo "not a library" >"$alone/$module"
    # shellcheck disable=SC2086
    refuses "$option" "$module" "$alone/$module: file too short" $args
    rm "$alone/$module"
    if [ -e "$KRAVIK_MODULE_FOLDER/$module" ]; then
        echo "$KRAVIK_MODULE_FOLDER holds $module: not run without one" >&2
    else
        # shellcheck disable=SC2086
        refuses "$option" "$module" "no $module in $alone or $KRAVIK_MODULE_FOLDER" $args
    fi
done
echo "modules: passed"
