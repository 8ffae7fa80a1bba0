# The zoomed window on a 3840x2160 screen. With the default zoom (auto) the
# client area is 1280x960, twice 640x480, and every screen (rate selection,
# the first loading screen behind the open dialog, the paused playback view)
# is the unzoomed picture with every pixel a uniform 2x2 block: scaled back
# down it equals the picture drawn at 640x480 (the rate-meter rows masked in
# the playback view). --zoom 3 gives 1920x1440 in blocks of 3x3, and --zoom
# 1 the plain 640x480 on the same screen.
source "$(dirname "$0")/lib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"

# Checks the client area's size and that the window manager is told it is
# fixed at that size.
checksize() {
    local w=$1 h=$2 geometry hints
    geometry=$(xwininfo -id "$win")
    echo "$geometry" | grep -q "Width: $w\$" || fail "client width is not $w: $geometry"
    echo "$geometry" | grep -q "Height: $h\$" || fail "client height is not $h: $geometry"
    hints=$(xprop -id "$win" WM_NORMAL_HINTS)
    echo "$hints" | grep -q "minimum size: $w by $h" || fail "resizable: $hints"
    echo "$hints" | grep -q "maximum size: $w by $h" || fail "resizable: $hints"
}

# Waits until the window shows the 640x480 picture $2 enlarged $1 times:
# every NxN block uniform (the capture scaled down and up again is the
# capture), and the capture scaled down equal to the picture, with the
# given rectangles (in 640x480 coordinates) masked in both.
waitzoomed() {
    local n=$1 expected=$2
    shift 2
    local i blocks="" diff=""
    cp "$expected" "$work/expected.png"
    maskpicture "$work/expected.png" "$@"
    for i in $(seq 1 50); do
        playeralive
        if capture "$work/shot.png"; then
            /usr/bin/convert "$work/shot.png" -sample 640x480! "$work/down.png"
            /usr/bin/convert "$work/down.png" -sample "$((640 * n))x$((480 * n))!" "$work/up.png"
            blocks=$(differentpixels "$work/shot.png" "$work/up.png")
            maskpicture "$work/down.png" "$@"
            diff=$(differentpixels "$work/down.png" "$work/expected.png")
            [ "$blocks" = 0 ] && [ "$diff" = 0 ] && return 0
        fi
        sleep 0.2
    done
    cp "$work/shot.png" "$work/lastshot.png"
    fail "the window does not show $(basename "$expected") zoomed $n times ($blocks pixels outside uniform" \
        "blocks, $diff pixels differ scaled down; see $work/lastshot.png with KEEP_E2E=1)"
}

startdisplay 3840x2160
fakezenity
smallsong "$work/song.mid"
"$DRAWSCREEN" fpsselect 60 "$work/select60.png"

# Auto: 2160 / 2 = 1080 holds 480 twice. No file named: the open dialog
# stays up while the first loading screen shows behind it.
touch "$work/zenity.wait"
echo "$work/song.mid" >"$work/zenity.answer"
startplayer
checksize 1280 960
waitzoomed 2 "$work/select60.png"
presskey Return
"$DRAWSCREEN" load1 0 0 0 "$work/load1.png"
waitzoomed 2 "$work/load1.png"
rm "$work/zenity.wait"
"$KRAVIK_RENDER" -q --paused --png=-60="$work/start.png" "$work/song.mid"
waitzoomed 2 "$work/start.png" "$meterrows"
closewindow
[ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"

startplayer --zoom 3 "$work/song.mid"
checksize 1920 1440
waitzoomed 3 "$work/select60.png"
closewindow

startplayer --zoom=1 "$work/song.mid"
checksize 640 480
waitpicture "$work/select60.png"
closewindow
[ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"
echo "zoom_e2e: passed"
