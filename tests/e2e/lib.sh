# Shared by the end-to-end tests: a private X server, the player started in
# it, keys, window captures compared pixel by pixel, and clean-up. Sourced.
set -euo pipefail

: "${KRAVIK:?KRAVIK names the player}"
work=$(mktemp -d /tmp/kravik-e2e.XXXXXX)
xvfbpid=""
kpid=""
win=""

cleanup() {
    [ -n "$kpid" ] && kill -9 "$kpid" 2>/dev/null || true
    if [ -n "$xvfbpid" ]; then
        kill "$xvfbpid" 2>/dev/null || true
        wait "$xvfbpid" 2>/dev/null || true
    fi
    if [ -n "${KEEP_E2E:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/err" ] && sed 's/^/  player: /' "$work/err" >&2
    exit 1
}

# Starts Xvfb on a display number it picks itself (free of any other
# server, also one still shutting down) and points DISPLAY at it. The screen
# is 1024x768 unless an argument names another size (WIDTHxHEIGHT).
startdisplay() {
    Xvfb -displayfd 3 -screen 0 "${1:-1024x768}x24" -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    xvfbpid=$!
    local i
    for i in $(seq 1 200); do
        if [ -s "$work/display" ]; then
            export DISPLAY=":$(head -1 "$work/display")"
            xdpyinfo >/dev/null 2>&1 && return 0
        fi
        kill -0 "$xvfbpid" 2>/dev/null || break
        sleep 0.05
    done
    fail "no X server could be started: $(cat "$work/xvfb.log")"
}

# Waits for the window of the player started as $kpid; its id goes to win.
waitforwindow() {
    local i
    for i in $(seq 1 200); do
        win=$(xdotool search --name '^Kravik 1\.02\.1 \(RUSSIAN\)$' 2>/dev/null | head -1 || true)
        [ -n "$win" ] && return 0
        kill -0 "$kpid" 2>/dev/null || fail "the player ended before its window appeared"
        sleep 0.05
    done
    fail "no window appeared"
}

# Starts the player with the given arguments and waits for its window.
# Sound goes to $work/capture.raw through SDL's disk audio driver.
startplayer() {
    SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/capture.raw" \
        "$KRAVIK" "$@" >"$work/out" 2>"$work/err" &
    kpid=$!
    waitforwindow
}

# Holds a key (an xdotool key name) for a little longer than two frames at
# 60 per second, so that a poll of the key states sees it, and well under
# the eight frames after which a held key repeats.
presskey() {
    xdotool keydown "$@"
    sleep 0.04
    xdotool keyup "$@"
    sleep 0.05
}

# Holds a key (xdotool key names) for the given seconds, as a person does
# or long enough that a busy machine cannot make the player miss it: for
# keys that act once however long they are held (R, Space, Enter) or that
# repeat only after eight frames.
#   holdkey SECONDS KEY...
holdkey() {
    local seconds=$1
    shift
    xdotool keydown "$@"
    sleep "$seconds"
    xdotool keyup "$@"
    sleep 0.05
}

# Captures the window's client area into a PNG file.
capture() {
    timeout 10 /usr/bin/import -window "$win" -depth 8 "$1" 2>/dev/null
}

# Paints the given rectangles ("x0,y0 x1,y1", inclusive) black, in place.
maskpicture() {
    local file=$1
    shift
    local draw=()
    local r
    for r in "$@"; do draw+=(-draw "rectangle $r"); done
    [ ${#draw[@]} -eq 0 ] || /usr/bin/convert "$file" -fill black "${draw[@]}" "$file"
}

# The number of pixels in which two pictures differ.
differentpixels() {
    /usr/bin/compare -metric AE "$1" "$2" null: 2>&1 || true
}

# Fails at once when the player has ended: no picture is coming.
playeralive() {
    [ -z "$kpid" ] || kill -0 "$kpid" 2>/dev/null || fail "the player ended"
}

# Waits until the window shows exactly the expected picture, with the given
# rectangles masked in both; fails after about 10 seconds.
waitpicture() {
    local expected=$1
    shift
    local i diff=""
    cp "$expected" "$work/expected.png"
    maskpicture "$work/expected.png" "$@"
    for i in $(seq 1 50); do
        playeralive
        if capture "$work/shot.png"; then
            maskpicture "$work/shot.png" "$@"
            diff=$(differentpixels "$work/shot.png" "$work/expected.png")
            [ "$diff" = "0" ] && return 0
        fi
        sleep 0.2
    done
    cp "$work/shot.png" "$work/lastshot.png"
    fail "the window does not show $(basename "$expected") ($diff pixels differ; see $work/lastshot.png with KEEP_E2E=1)"
}

# Sends the window the close request of a close button and waits for the
# player to end; its exit status is then in $exitstatus.
closewindow() {
    "$XCLOSE" "$win"
    waitexit
}

# Waits (up to 20 s) for the player to end; sets $exitstatus.
exitstatus=""
waitexit() {
    local i
    for i in $(seq 1 400); do
        kill -0 "$kpid" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$kpid" 2>/dev/null && fail "the player did not end"
    exitstatus=0
    wait "$kpid" || exitstatus=$?
    kpid=""
}

# A fake dialog program first on the player's PATH: it records its
# arguments in $work/zenity.log, stays open while $work/zenity.wait exists,
# and answers with the path in $work/zenity.answer (cancels when that file
# is missing).
fakezenity() {
    mkdir -p "$work/bin"
    cat >"$work/bin/zenity" <<EOS
#!/bin/sh
printf '%s\n' "\$*" >>"$work/zenity.log"
while [ -f "$work/zenity.wait" ]; do sleep 0.05; done
[ -f "$work/zenity.answer" ] || exit 1
cat "$work/zenity.answer"
echo
EOS
    chmod +x "$work/bin/zenity"
    export PATH="$work/bin:$PATH"
}

# A dialog program first on the player's PATH that takes the keyboard as
# a real one does: a window with the input focus that ends as soon as
# Enter goes down in it (a key still held then stays held), answering with
# the path in $work/zenity.answer. Its arguments go to $work/zenity.log.
windowzenity() {
    : "${DIALOGWINDOW:?DIALOGWINDOW names the dialog window program}"
    mkdir -p "$work/bin"
    cat >"$work/bin/zenity" <<EOS
#!/bin/sh
printf '%s\n' "\$*" >>"$work/zenity.log"
exec "$DIALOGWINDOW" "$work/zenity.answer"
EOS
    chmod +x "$work/bin/zenity"
    export PATH="$work/bin:$PATH"
}

# Waits until the dialog window of windowzenity is up and has the keyboard.
waitdialog() {
    local i dialog
    for i in $(seq 1 200); do
        playeralive
        dialog=$(xdotool search --name '^kravik test dialog$' 2>/dev/null | head -1 || true)
        [ -n "$dialog" ] && [ "$(xdotool getwindowfocus 2>/dev/null)" = "$dialog" ] && return 0
        sleep 0.05
    done
    fail "no dialog took the keyboard"
}

# Waits until the window no longer shows the picture given (the rate-meter
# rows masked), then checks that it goes on changing: the song plays.
picturemoves() {
    local i moved=""
    cp "$1" "$work/still.png"
    maskpicture "$work/still.png" "$meterrows"
    for i in $(seq 1 50); do
        playeralive
        if capture "$work/moved1.png"; then
            maskpicture "$work/moved1.png" "$meterrows"
            [ "$(differentpixels "$work/moved1.png" "$work/still.png")" != 0 ] && moved=1 && break
        fi
        sleep 0.1
    done
    [ -n "$moved" ] || fail "the window still shows $(basename "$1")"
    sleep 0.3
    capture "$work/moved2.png" || fail "no capture of the window"
    maskpicture "$work/moved2.png" "$meterrows"
    [ "$(differentpixels "$work/moved2.png" "$work/moved1.png")" != 0 ] || fail "the picture stands still"
}

# The rows of the two rate-meter lines of the playback view (lines 3 and 4),
# whose measured values differ from run to run.
meterrows="0,58 639,85"

source "$(dirname "${BASH_SOURCE[0]}")/smallsong.sh"
