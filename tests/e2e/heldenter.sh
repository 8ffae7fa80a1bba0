# Enter held with a person's timing (150 ms, 400 ms, 1 s) while a small
# song loads faster than that: the key that accepts the frame rate, or that
# closes the open or the save dialog, may still be down as the playback
# stage begins or goes on. It starts nothing: two seconds after its release
# the window shows the paused start as the offline renderer draws it, and
# Space then starts the song. Sourced after lib.sh.
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"

heldholds="0.15 0.4 1"
"$DRAWSCREEN" fpsselect 60 "$work/select60.png"

# The paused start of SONG, the rate-meter rows aside, in $work/start.png.
renderstart() {
    "$KRAVIK_RENDER" -q --paused --png=-60="$work/start.png" "$1" >/dev/null
}

# The window shows the paused start two seconds after Enter was released.
stillpaused() {
    sleep 2
    waitpicture "$work/start.png" "$meterrows"
}

# SONG named on the command line; Enter accepts the frame rate, held for
# SECONDS.
heldfromrate() {
    local song=$1 hold=$2
    renderstart "$song"
    startplayer "$song"
    waitpicture "$work/select60.png"
    holdkey "$hold" Return
    stillpaused
    holdkey 0.2 space
    picturemoves "$work/start.png"
    closewindow
}

# No file named: the open dialog asks for SONG and Enter, held for SECONDS,
# closes it. Then S opens the save dialog, and Enter held as long closes
# that one too: the export is written and playback stays paused. A save
# into a folder that does not exist then fails: Enter held as long closes
# its error message, and playback still stays paused.
heldfromdialogs() {
    local song=$1 hold=$2
    renderstart "$song"
    windowzenity
    echo "$song" >"$work/zenity.answer"
    startplayer
    waitpicture "$work/select60.png"
    holdkey 0.2 Return
    waitdialog
    holdkey "$hold" Return
    stillpaused

    rm -f "$work/export.wav"
    echo "$work/export.wav" >"$work/zenity.answer"
    holdkey 0.2 s
    waitdialog
    holdkey "$hold" Return
    stillpaused
    [ -f "$work/export.wav" ] || fail "the save dialog wrote no export"
    "$KRAVIK_RENDER" -q --wav "$work/render.wav" "$song"
    cmp -s "$work/export.wav" "$work/render.wav" || fail "the export differs from the offline renderer's WAV"

    echo "$work/no such folder/export.wav" >"$work/zenity.answer"
    holdkey 0.2 s
    waitdialog
    holdkey 0.15 Return
    waitdialog
    grep -q -- "--error" "$work/zenity.log" || fail "the failed save showed no error message"
    holdkey "$hold" Return
    stillpaused

    holdkey 0.2 space
    picturemoves "$work/start.png"
    closewindow
}

# Enter goes down before the player starts (the key that ran it from a
# terminal) and is held for SECONDS while its window opens: the rate screen
# stays until Enter is pressed again.
heldfromstart() {
    local song=$1 hold=$2
    renderstart "$song"
    xdotool keydown Return
    startplayer "$song"
    sleep "$hold"
    xdotool keyup Return
    sleep 0.5
    waitpicture "$work/select60.png"
    holdkey 0.2 Return
    waitpicture "$work/start.png" "$meterrows"
    closewindow
}
