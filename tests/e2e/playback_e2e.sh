# The whole run with a small song made here: the selection screen, Enter,
# the paused view, scale and seek keys, the WAV export through the save
# dialog and a save that fails, then playback (with a save failing under
# it): the sound device receives one second of silence and then exactly the
# samples of the exported song. Closing ends with 0.
source "$(dirname "$0")/lib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"

startdisplay
fakezenity
smallsong "$work/song.mid"
render() { "$KRAVIK_RENDER" -q "$@" "$work/song.mid" >/dev/null; }

startplayer "$work/song.mid"
"$DRAWSCREEN" fpsselect 60 "$work/select60.png"
waitpicture "$work/select60.png"
presskey Return
render --paused --png=-60="$work/start.png"
waitpicture "$work/start.png" "$meterrows"

presskey p
render --paused --scale 6 --png=-60="$work/scale6.png"
waitpicture "$work/scale6.png" "$meterrows"
presskey shift+Right
render --paused --scale 6 --png=0="$work/seek.png"
waitpicture "$work/seek.png" "$meterrows"
presskey o
presskey ctrl+Right
render --paused --png=6="$work/seek6.png"
waitpicture "$work/seek6.png" "$meterrows"

# Export: S opens the save dialog; the file equals the offline renderer's.
echo "$work/export" >"$work/zenity.answer"
presskey s
for i in $(seq 1 100); do [ -f "$work/export.wav" ] && break; sleep 0.05; done
sleep 0.3
[ -f "$work/export.wav" ] || fail "the export wrote no file"
grep -q -- "--save" "$work/zenity.log" || fail "the dialog was not a save dialog: $(cat "$work/zenity.log")"
grep -q -- "--file-filter=WAV files | \*.wav" "$work/zenity.log" || fail "dialog filter: $(cat "$work/zenity.log")"
render --wav "$work/render.wav"
cmp "$work/export.wav" "$work/render.wav" || fail "the export differs from the offline renderer's WAV"
ls "$work" | grep -q '\.part' && fail "a temporary file was left behind"

# A save that fails (the folder does not exist) is said on standard error
# and in an error message, both naming the file and the reason; the player
# goes on, paused as it was.
errors() { grep -c -- "--error" "$work/zenity.log" || true; }
failed="$work/no such folder/export"
echo "$failed" >"$work/zenity.answer"
presskey s
for i in $(seq 1 100); do [ "$(errors)" -ge 1 ] && break; sleep 0.05; done
[ "$(errors)" -ge 1 ] || fail "a failed save showed no error message: $(cat "$work/zenity.log")"
grep -q -- "--error --no-markup --title=Сохранить WAV --text=Файл не сохранён:$" "$work/zenity.log" &&
    grep -qx -- "$failed.wav" "$work/zenity.log" && grep -qx -- "такой папки нет." "$work/zenity.log" ||
    fail "the message does not name the file and the reason: $(cat "$work/zenity.log")"
grep -qx "kravik: $failed.wav: cannot save the WAV file: No such file or directory" "$work/err" ||
    fail "no line on standard error for the failed save"
waitpicture "$work/seek6.png" "$meterrows"
[ ! -e "$work/no such folder" ] || fail "the failed save made a folder"

# Play from the start: one second of lead-in, the song, then silence. A
# save fails while it plays: the sound goes on under the dialog and the
# message.
presskey r
presskey space
before=$(errors)
touch "$work/zenity.wait"
presskey s
sleep 0.5
rm "$work/zenity.wait"
for i in $(seq 1 100); do [ "$(errors)" -gt "$before" ] && break; sleep 0.05; done
[ "$(errors)" -gt "$before" ] || fail "a save failed while playing showed no error message"
sleep 3
playeralive
closewindow
[ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"
"$PCMFIND" "$work/capture.raw" "$work/export.wav" 48000 >/dev/null ||
    fail "the sound device did not receive the lead-in and then the song"
echo "playback_e2e: passed"
