# The window: its client area is 640x480 with the class "test2" and shows
# the back buffer at (0, 0); the rate selection answers Up and Down; a close
# request ends the program with status 0; without a display the program
# fails at once with a clear message.
source "$(dirname "$0")/lib.sh"

# No display: status -1 (255) and one line, without hanging.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$KRAVIK" >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 255 ] || fail "without a display the status is $status, not 255"
grep -q "kravik: no display" "$work/err" || fail "no message without a display"

startdisplay
smallsong "$work/song.mid"
startplayer "$work/song.mid"

geometry=$(xwininfo -id "$win")
echo "$geometry" | grep -q "Width: 640" || fail "client width: $geometry"
echo "$geometry" | grep -q "Height: 480" || fail "client height: $geometry"
xprop -id "$win" WM_CLASS | grep -q '"test2"' || fail "window class: $(xprop -id "$win" WM_CLASS)"
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
echo "$hints" | grep -q "minimum size: 640 by 480" || fail "resizable: $hints"
echo "$hints" | grep -q "maximum size: 640 by 480" || fail "resizable: $hints"

"$DRAWSCREEN" fpsselect 60 "$work/select60.png"
waitpicture "$work/select60.png"
presskey Up
"$DRAWSCREEN" fpsselect 64 "$work/select64.png"
waitpicture "$work/select64.png"
presskey Down
presskey Down
"$DRAWSCREEN" fpsselect 50 "$work/select50.png"
waitpicture "$work/select50.png"

closewindow
[ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"

# No sound device: after the rate is accepted the program ends with 1 and
# names the cause.
SDL_AUDIODRIVER=none "$KRAVIK" "$work/song.mid" >"$work/out" 2>"$work/err" &
kpid=$!
waitforwindow
presskey Return
waitexit
[ "$exitstatus" = 1 ] || fail "without a sound device the status is $exitstatus, not 1"
grep -q "kravik: cannot open the audio device" "$work/err" || fail "no message without a sound device"

# Closing the window while the open dialog is up ends the dialog too.
fakezenity
touch "$work/zenity.wait"
startplayer
presskey Return
for i in $(seq 1 100); do [ -f "$work/zenity.log" ] && break; sleep 0.05; done
[ -f "$work/zenity.log" ] || fail "the open dialog was not shown"
closewindow
[ "$exitstatus" = 0 ] || fail "closing the window during the dialog gave status $exitstatus"
sleep 0.2
pgrep -f "$work/bin/zenity" >/dev/null && fail "the dialog outlived the player"
echo "window_e2e: passed"
