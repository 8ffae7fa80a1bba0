# The player ended by a signal while it saves a long song (a closed
# terminal, Ctrl-C, a shutdown, Ctrl-\): SIGHUP, SIGINT, SIGTERM and SIGQUIT
# halfway through the file end it by that signal, and leave neither the
# file nor its temporary file. The same signals outside a save end it as
# before: SIGTERM through the window's quit, with 0.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/stoplib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"

startdisplay
fakezenity
# One note held for 40 minutes: a WAV file of 230 MB.
format0file "$work/long.mid" "\x00\x90\x3C\x64\xAA\x98\x00\x80\x3C\x40\x00\xFF\x2F\x00"
total=$((44 + 2 * $("$KRAVIK_RENDER" -q --json "$work/long.mid" | sed 's/.*"samples":\([0-9]*\).*/\1/')))
"$KRAVIK_RENDER" -q --paused --png=-60="$work/start.png" "$work/long.mid"
"$DRAWSCREEN" fpsselect 60 "$work/select60.png"
mkdir "$work/out"
echo "$work/out/long.wav" >"$work/zenity.answer"
ulimit -c 0

# Starts the player with the long song and waits for its paused view.
startlong() {
    SDL_AUDIODRIVER=dummy env --default-signal=HUP,INT,QUIT,TERM "$KRAVIK" "$work/long.mid" >"$work/out.log" \
        2>"$work/err" &
    kpid=$!
    waitforwindow
    waitpicture "$work/select60.png"
    presskey Return
    waitpicture "$work/start.png" "$meterrows"
}

for signal in HUP INT TERM QUIT; do
    startlong
    # The save may take less time than the key press: the look for its
    # temporary file begins as the key goes down.
    presskey s &
    presser=$!
    holdat "$signal" $((total / 2)) "$work/out" "$kpid"
    wait "$presser"
    [ -n "$stopsize" ] || fail "SIG$signal: the save did not begin"
    [ "$stopsize" != complete ] || fail "SIG$signal: the save was complete before the signal"
    waitexit
    expected=$((128 + $(kill -l "$signal")))
    [ "$exitstatus" = "$expected" ] || fail "SIG$signal during the save: status $exitstatus, not $expected"
    [ -z "$(ls -A "$work/out")" ] || fail "SIG$signal during the save left: $(ls -A "$work/out")"
    echo "SIG$signal at $stopsize of $total bytes: status $exitstatus, nothing left"
done

# Outside a save the window's own handling stands: SIGTERM quits with 0.
startlong
kill -TERM "$kpid"
waitexit
[ "$exitstatus" = 0 ] || fail "SIGTERM outside a save gave status $exitstatus"
echo "savesignal_e2e: passed"
