#!/usr/bin/env bash
# kravik-render --soundfont: renders of small songs (a tempo that changes
# on every beat, drums with eight programs, drums alone, a font of one
# instrument) against FluidSynth's own renderer with the same font: the
# best alignment within 2 ms, the loudness envelopes correlating at 0.98 or
# better (fontcompare). The songs' events lie where that renderer's player
# times them exactly (tests/e2e/fontfixtures.cpp); on songs whose hundreds
# of tempo changes fall between its blocks, its clock drifts from the
# song's (bench/soundfont_compare.sh shows by how much). Then the fonts that cannot be used: status 2, a
# clear line, no output begun; a song without notes; a stop signal.
source "$(dirname "$0")/lib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names kravik-render}"
: "${FONTFIXTURES:?}" "${FONTCOMPARE:?}"

timgm=/usr/share/sounds/sf2/TimGM6mb.sf2
fluidr3=/usr/share/sounds/sf2/FluidR3_GM.sf2
if ! command -v fluidsynth >/dev/null || [ ! -f "$timgm" ] || [ ! -f "$fluidr3" ]; then
    echo "needs fluidsynth, fluid-soundfont-gm and timgm6mb-soundfont (scripts/test installs them)" >&2
    exit 77
fi

"$FONTFIXTURES" "$work"
status=0
render() {
    status=0
    "$KRAVIK_RENDER" "$@" >"$work/out" 2>"$work/err" || status=$?
}

# The channel count and the number of sample frames of a 16-bit WAV file
# with the canonical 44-byte header.
channels() { od -An -tu2 -j22 -N2 "$1" | tr -d ' '; }
frames() { echo $(( ($(stat -c %s "$1") - 44) / 2 / $(channels "$1") )); }

against() {
    local font=$1 song=$2 name
    name=$(basename "$song" .mid)-$(basename "$font" .sf2)
    render -q --soundfont "$font" -o "$work/$name.wav" "$song"
    [ "$status" = 0 ] || fail "$name: status $status"
    [ "$(channels "$work/$name.wav")" = 2 ] || fail "$name: not stereo"
    fluidsynth -ni -q -F "$work/$name-ref.wav" -r 48000 -R 0 -C 0 "$font" "$song" >/dev/null 2>&1 ||
        fail "$name: fluidsynth could not render it"
    local verdict
    verdict=$("$FONTCOMPARE" "$work/$name.wav" "$work/$name-ref.wav") || fail "$name: $verdict"
    echo "$name: $verdict"
}

for font in "$timgm" "$fluidr3"; do
    for song in tempo drums drumsonly; do against "$font" "$work/$song.mid"; done
done
against "$work/sine.sf2" "$work/sine.mid"

# The default font is the distribution's FluidR3_GM.
render -q --json --soundfont default -o "$work/default.wav" "$work/tempo.mid"
[ "$status" = 0 ] || fail "--soundfont default gave status $status"
grep -q "\"soundfont\":\"$fluidr3\"" "$work/out" || fail "--soundfont default did not take FluidR3_GM: $(cat "$work/out")"
cmp -s "$work/default.wav" "$work/tempo-FluidR3_GM.wav" || fail "--soundfont default sounds unlike FluidR3_GM"

# Without notes: one frame of silence, as the square waves give it.
render -q --soundfont "$timgm" -o "$work/nonotes.wav" "$work/nonotes.mid"
[ "$status" = 0 ] || fail "a song without notes gave status $status"
[ "$(frames "$work/nonotes.wav")" = 800 ] || fail "a song without notes lasts $(frames "$work/nonotes.wav") frames"
[ -z "$(tail -c +45 "$work/nonotes.wav" | tr -d '\0')" ] || fail "a song without notes is not silent"

# Fonts that cannot be used: status 2 and a line, before any output: an
# earlier file of the output's name stays as it was, nothing else is made.
head -c 100000 "$timgm" >"$work/truncated.sf2"
: >"$work/empty.sf2"
mkdir "$work/folder.sf2"
printf 'RIFF\010\000\000\000sfbkJUNK' >"$work/broken.sf2"
cp "$work/sine.mid" "$work/notfont.sf2"
echo earlier >"$work/kept.wav"
for bad in "missing.sf2:no such file" "truncated.sf2:the SoundFont is truncated" "empty.sf2:not a SoundFont" \
    "folder.sf2:it is a folder" "notfont.sf2:not a SoundFont" "broken.sf2:cannot be loaded"; do
    font=$work/${bad%%:*}
    for out in kept.wav new.wav new.mkv; do
        if [ "$out" = new.mkv ]; then
            render -q --soundfont "$font" --video "$work/$out" "$work/sine.mid"
        else
            render -q --soundfont "$font" -o "$work/$out" "$work/sine.mid"
        fi
        [ "$status" = 2 ] || fail "${bad%%:*} into $out: status $status"
        grep -q "${bad#*:}" "$work/err" || fail "${bad%%:*}: $(cat "$work/err")"
        [ "$(cat "$work/kept.wav")" = earlier ] || fail "${bad%%:*}: the earlier output changed"
        [ ! -e "$work/new.wav" ] && [ ! -e "$work/new.mkv" ] || fail "${bad%%:*}: an output was made"
        [ -z "$(find "$work" -name 'kravik-*.part')" ] || fail "${bad%%:*}: a temporary file was left"
    done
done
echo "unusable fonts refused"

# A stop signal in the middle of a long render leaves no file.
long=${SHARED_MIDI:-}/chords_24827.mid
if [ -f "$long" ]; then
    "$KRAVIK_RENDER" -q --soundfont "$timgm" -o "$work/long.wav" "$long" 2>"$work/err" &
    pid=$!
    for _ in $(seq 1 100); do
        [ -n "$(find "$work" -name 'kravik-*.part' -size +1M)" ] && break
        sleep 0.1
    done
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" = 143 ] || fail "SIGTERM while writing gave status $status"
    [ ! -e "$work/long.wav" ] && [ -z "$(find "$work" -name 'kravik-*.part')" ] || fail "SIGTERM left a file"
    echo "stopped by SIGTERM, nothing left"
fi
echo "PASS"
