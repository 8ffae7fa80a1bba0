# A real file chosen in the open dialog: while the dialog is open the first
# loading screen shows; then the paused view, the export, and playback
# whose sound equals the export after one second of silence. The sound
# device runs fast here (1 ms per frame) so the 41-second song plays in
# about a second.
source "$(dirname "$0")/lib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"
song="${SHARED_MIDI:-}/dink_love.mid"
if [ ! -f "$song" ]; then
    # 77: skipped, for CTest's SKIP_RETURN_CODE.
    echo "sharedfile_e2e: skipped, no shared MIDI file at $song"
    exit 77
fi

startdisplay
fakezenity
export SDL_DISKAUDIODELAY=1
touch "$work/zenity.wait"
echo "$song" >"$work/zenity.answer"

startplayer
presskey Return
"$DRAWSCREEN" load1 0 0 0 "$work/load1.png"
waitpicture "$work/load1.png"
grep -q -- "--file-filter=MIDI files | \*.mid" "$work/zenity.log" || fail "open dialog: $(cat "$work/zenity.log")"
grep -q -- "--save" "$work/zenity.log" && fail "the open dialog was a save dialog"
rm "$work/zenity.wait"

"$KRAVIK_RENDER" -q --paused --png=-60="$work/start.png" "$song"
waitpicture "$work/start.png" "$meterrows"

echo "$work/export.wav" >"$work/zenity.answer"
presskey Insert
for i in $(seq 1 200); do [ -f "$work/export.wav" ] && break; sleep 0.05; done
sleep 0.5
"$KRAVIK_RENDER" -q --wav "$work/render.wav" "$song"
cmp "$work/export.wav" "$work/render.wav" || fail "the export differs from the offline renderer's WAV"

presskey space
found=""
for i in $(seq 1 100); do
    sleep 0.2
    "$PCMFIND" "$work/capture.raw" "$work/export.wav" 48000 >/dev/null 2>&1 && found=1 && break
done
[ -n "$found" ] || fail "the sound device did not receive the lead-in and then the song"
closewindow
[ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"
echo "sharedfile_e2e: passed"
