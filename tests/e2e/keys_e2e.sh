# The keys that the other runs leave alone, each pressed through the real
# window and checked by its effect: keypad Enter accepts the frame rate;
# Page Up and Page Down change the scale; Left seeks back 1, with Ctrl 6,
# with Shift 60, with both 600 frames; Home goes back to the start, paused,
# whether paused or playing; Insert exports through the save dialog; keypad
# Enter starts, pauses and restarts playback, and the sound device receives
# the lead-in and then the song.
source "$(dirname "$0")/lib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"

startdisplay
fakezenity
smallsong "$work/song.mid"
render() { "$KRAVIK_RENDER" -q "$@" "$work/song.mid" >/dev/null; }

# Past the song's end the view no longer changes but for the frame number
# (rows 44-57, masked here together with the rate meters); paused, it also
# shows the prompt.
framerow="0,44 639,57"
render --paused --png=-60="$work/start.png" --png=-61="$work/back1.png" \
    --png=-67="$work/back7.png" --png=-127="$work/back67.png" \
    --png=-727="$work/back667.png" --png=1000="$work/endpaused.png"
render --paused --scale 6 --png=-60="$work/scale6.png"
render --png=1000="$work/endplaying.png"
render --wav "$work/render.wav"

startplayer "$work/song.mid"
"$DRAWSCREEN" fpsselect 60 "$work/select60.png"
waitpicture "$work/select60.png"
presskey KP_Enter
waitpicture "$work/start.png" "$meterrows"

presskey Prior
waitpicture "$work/scale6.png" "$meterrows"
presskey Next
waitpicture "$work/start.png" "$meterrows"

presskey Left
waitpicture "$work/back1.png" "$meterrows"
presskey ctrl+Left
waitpicture "$work/back7.png" "$meterrows"
presskey shift+Left
waitpicture "$work/back67.png" "$meterrows"
presskey ctrl+shift+Left
waitpicture "$work/back667.png" "$meterrows"
presskey Home
waitpicture "$work/start.png" "$meterrows"

# Insert opens the save dialog; the file equals the offline renderer's.
echo "$work/export" >"$work/zenity.answer"
presskey Insert
for i in $(seq 1 100); do [ -f "$work/export.wav" ] && break; sleep 0.05; done
sleep 0.3
[ -f "$work/export.wav" ] || fail "Insert wrote no export"
grep -q -- "--save" "$work/zenity.log" || fail "Insert did not open a save dialog: $(cat "$work/zenity.log")"
cmp "$work/export.wav" "$work/render.wav" || fail "the export differs from the offline renderer's WAV"

# Keypad Enter: play on past the end, pause there, play again; then Home
# stops playback at the start.
presskey KP_Enter
waitpicture "$work/endplaying.png" "$meterrows" "$framerow"
presskey KP_Enter
waitpicture "$work/endpaused.png" "$meterrows" "$framerow"
presskey KP_Enter
waitpicture "$work/endplaying.png" "$meterrows" "$framerow"
presskey Home
waitpicture "$work/start.png" "$meterrows"

closewindow
[ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"
"$PCMFIND" "$work/capture.raw" "$work/export.wav" 48000 >/dev/null ||
    fail "the sound device did not receive the lead-in and then the song"
echo "keys_e2e: passed"
