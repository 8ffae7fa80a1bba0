#!/usr/bin/env bash
# Smoke run of the Windows build under wine64 and a private X server.
#
#   windows_smoke.sh KRAVIK.EXE KRAVIK-RENDER FILE.mid WORKDIR
#
# KRAVIK.EXE is a 64-bit Windows build, KRAVIK-RENDER the offline renderer
# of a native build of the same tree (it draws the expected picture and
# writes the expected WAV file), WORKDIR a folder for the run; the wine
# prefix is kept there between runs.
#
# Run 1, the file on the command line:
#   - the window's client area is 640x480 and sits where the centring puts it;
#   - Enter accepts 60 frames per second and the paused playback view at the
#     start position appears, pixel for pixel as the renderer draws it (the
#     two rate-meter lines masked);
#   - Space plays: the disk-audio capture holds the song's samples exactly
#     as the renderer's WAV file does, between silence;
#   - S opens the save dialog; a name typed without extension gets ".wav",
#     and the file written is the renderer's WAV file byte for byte;
#   - closing the window ends the process with status 0.
# Run 2, no file named: the open dialog comes up after Enter; the file's name
# typed without extension gets ".mid" and the song loads.
# Run 3, --zoom 2: the client area is 1280x960 where the centring puts it,
# and the paused playback view there is the renderer's picture with every
# pixel a uniform 2x2 block.
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: windows_smoke.sh KRAVIK.EXE KRAVIK-RENDER FILE.mid WORKDIR" >&2
    exit 2
fi
exe=$(realpath "$1")
render=$(realpath "$2")
midi=$(realpath "$3")
work=$(mkdir -p "$4" && realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
out="$work/run"
rm -rf "$out"
mkdir -p "$out"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINEPREFIX="$work/wine" WINEARCH=win64 WINEDEBUG=-all
# No downloads of the .NET and HTML engines on the first start.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Large enough for run 3's zoomed window; the zoom chosen by itself (runs 1
# and 2) is 1 here, as on any screen less than 1920 pixels high.
screenw=2560
screenh=1600

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

xvfb=
kravik=
cleanup() {
    [ -n "$kravik" ] && kill "$kravik" 2>/dev/null || true
    "$wineserver" -k 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT

echo "-- expected picture and sound from the native renderer"
"$render" -q --wav "$out/expected.wav" --png "-60=$out/expected.png" --paused "$midi"
gcc -O2 -o "$out/xclose" "$here/xclose.c" -lX11

# The private X server; it prints its display number when ready.
Xvfb -displayfd 3 -screen 0 "${screenw}x${screenh}x24" -nolisten tcp -noreset 3>"$out/display" \
    >"$out/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do
    [ -s "$out/display" ] && break
    sleep 0.1
done
export DISPLAY=":$(cat "$out/display")"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "-- creating the wine prefix"
    "$wine" wineboot -i >"$out/wineboot.log" 2>&1
fi

# A Windows path for a file of this machine: drive Z: is the root.
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }

# A key pressed and released between two polls of the player is missed:
# hold it over a few frames.
key() {
    timeout 10 xdotool keydown "$1"
    sleep 0.1
    timeout 10 xdotool keyup "$1"
}

# Checks that window $1 has a client area of $2 x $3 where it must be, and
# moves the pointer into it. The window, created at (0, 0) with an outer
# size of $2 x $3, is then sized and moved to ((screen - $2) / 2,
# (screen - $3) / 2), and its client area lies inside wine's default frame:
# 3 pixels of border, and a 19-pixel caption above the top border. The
# window may be found before it is moved: its place is read again for up
# to ten seconds.
checkclient() {
    local geometry x y w h
    local wantx=$(((screenw - $2) / 2 + 3)) wanty=$(((screenh - $3) / 2 + 3 + 19))
    for _ in $(seq 50); do
        geometry=$(timeout 10 xwininfo -id "$1")
        x=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$geometry")
        y=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$geometry")
        w=$(sed -n 's/^ *Width: *//p' <<<"$geometry")
        h=$(sed -n 's/^ *Height: *//p' <<<"$geometry")
        [ "$w" = "$2" ] && [ "$h" = "$3" ] && [ "$x" = "$wantx" ] && [ "$y" = "$wanty" ] && break
        sleep 0.2
    done
    [ "$w" = "$2" ] && [ "$h" = "$3" ] || fail "client area ${w}x$h, not $2x$3"
    [ "$x" = "$wantx" ] && [ "$y" = "$wanty" ] || fail "client area at ($x, $y), not at ($wantx, $wanty)"
    timeout 10 xdotool mousemove $((x + $2 / 2)) $((y + $3 / 2))
    sleep 0.5
}

# Waits up to $2 seconds for a top-level X window named exactly $1 and
# prints its id.
waitwindow() {
    local id
    for _ in $(seq $(($2 * 10))); do
        kill -0 "$kravik" 2>/dev/null || return 1
        id=$(timeout 10 xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Waits up to 15 seconds for the player to end; status = its exit status
# (143 when it had to be killed).
waitexit() {
    for _ in $(seq 150); do
        kill -0 "$kravik" 2>/dev/null || break
        sleep 0.1
    done
    kill "$kravik" 2>/dev/null || true
    status=0
    wait "$kravik" || status=$?
    kravik=
}

# Compares the window's picture with the expected one, the rate-meter lines
# (rows 58 to 85) masked; succeeds when not a single pixel differs.
masked() {
    convert "$1" -fill black -draw "rectangle 0,58 639,85" -type TrueColor "$2"
}
masked "$out/expected.png" "$out/expected-masked.png"
# Every X client call is bounded in time: a screenshot taken while the
# window goes away can otherwise hold the server grabbed for ever.
samepicture() {
    timeout 10 import -window "$1" "$out/shot.png" 2>/dev/null || return 1
    masked "$out/shot.png" "$out/shot-masked.png"
    local differ
    differ=$(compare -metric AE "$out/shot-masked.png" "$out/expected-masked.png" null: 2>&1 || true)
    [ "$differ" = 0 ]
}
waitpicture() {
    for _ in $(seq $(($2 * 4))); do
        kill -0 "$kravik" 2>/dev/null || return 1
        samepicture "$1" && return 0
        sleep 0.25
    done
    return 1
}

# Capture against WAV: exits 0 when the capture holds the song's samples
# exactly, surrounded by silence, 1 while it holds a true beginning of them
# (still playing), 2 when it holds anything else.
cat >"$out/samples.py" <<'EOF'
import sys
capture = open(sys.argv[1], "rb").read()
song = open(sys.argv[2], "rb").read()[44:]
def first(b):
    for i in range(0, len(b) - 1, 2):
        if b[i] or b[i + 1]:
            return i
    return None
def last(b):
    for i in range(len(b) - 2, -1, -2):
        if b[i] or b[i + 1]:
            return i + 2
    return None
s0, s1 = first(song), last(song)
c0 = first(capture)
if c0 is None:
    sys.exit(1)
# The lead-in and the paused frames are whole frames of 800 samples: the
# song's samples keep their place within a frame.
if (c0 - s0) % 1600 != 0:
    print("song starts at an offset of %d bytes within a frame" % ((c0 - s0) % 1600))
    sys.exit(2)
played = capture[c0:]
expected = song[s0:s1]
if len(played) < len(expected):
    sys.exit(1 if expected.startswith(played) else 2)
if played[:len(expected)] != expected:
    print("samples differ from the song's")
    sys.exit(2)
if last(played) != len(expected):
    print("sound after the end of the song")
    sys.exit(2)
print("%d samples of the song, identical" % (len(expected) // 2))
EOF

echo "-- run 1: $(basename "$midi") on the command line"
(cd "$out" && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=capture.raw \
    exec "$wine" "$exe" "$(winpath "$midi")" >"$out/run1.out" 2>"$out/run1.err") &
kravik=$!
if ! window=$(waitwindow "Kravik 1.02.1 \\(RUSSIAN\\)" 60); then
    fail "no window"
    exit 1
fi
checkclient "$window" 640 480

# Enter accepts 60 frames per second. A small file loads faster than a key
# press lasts, so Enter is still down when the playback stage first reads the
# keys, and playback starts at once; R rewinds to the paused start position
# (within the lead-in second, which is silence).
key Return
sleep 0.5
key r
if waitpicture "$window" 20; then
    echo "paused start view: identical to the renderer's picture"
else
    fail "paused start view differs from the renderer's picture (see $out/shot.png)"
fi

key space
songseconds=$(($(stat -c %s "$out/expected.wav") / 96000 + 1))
verdict=1
for _ in $(seq $(((songseconds + 10) * 4))); do
    sleep 0.25
    verdict=0
    python3 "$out/samples.py" "$out/capture.raw" "$out/expected.wav" >"$out/samples.log" || verdict=$?
    [ $verdict -eq 1 ] || break
done
case $verdict in
    0) cat "$out/samples.log" ;;
    1) fail "the song did not finish playing" ;;
    *) fail "captured sound: $(cat "$out/samples.log")" ;;
esac

# The save dialog: a name without extension.
key s
if dialog=$(waitwindow "Save As" 20); then
    sleep 0.5
    # The dialog may open in the folder used last: the whole path.
    timeout 10 xdotool type --delay 20 "$(winpath "$out/saved")"
    sleep 0.3
    key Return
    for _ in $(seq 100); do
        [ -f "$out/saved.wav" ] && ! ls "$out"/kravik-*.part >/dev/null 2>&1 && break
        sleep 0.1
    done
    if cmp -s "$out/saved.wav" "$out/expected.wav"; then
        echo "export through the save dialog: saved.wav identical to the renderer's WAV file"
    else
        fail "export saved.wav missing or different from the renderer's WAV file"
    fi
else
    fail "no save dialog"
fi
sleep 0.5

timeout 10 "$out/xclose" "$window"
waitexit
[ $status -eq 0 ] && echo "closed: status 0" || fail "closing the window ended with status $status"

echo "-- run 2: no file named, the open dialog"
(cd "$out" && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=capture2.raw \
    exec "$wine" "$exe" >"$out/run2.out" 2>"$out/run2.err") &
kravik=$!
if window=$(waitwindow "Kravik 1.02.1 \\(RUSSIAN\\)" 60); then
    sleep 0.5
    key Return
    if dialog=$(waitwindow "Open" 20); then
        sleep 0.5
        # The dialog may open in the folder used last: the whole path.
        timeout 10 xdotool type --delay 20 "$(winpath "${midi%.mid}")"
        sleep 0.3
        key Return
        sleep 0.5
        key r
        if waitpicture "$window" 20; then
            echo "file chosen in the open dialog: loaded, paused start view identical"
        else
            fail "after the open dialog: not the song's paused start view (see $out/shot.png)"
        fi
    else
        fail "no open dialog"
    fi
    timeout 10 "$out/xclose" "$window"
else
    fail "no window in run 2"
fi
waitexit
[ $status -eq 0 ] && echo "closed: status 0" || fail "closing the window ended with status $status"

echo "-- run 3: --zoom 2"
(cd "$out" && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=capture3.raw \
    exec "$wine" "$exe" --zoom 2 "$(winpath "$midi")" >"$out/run3.out" 2>"$out/run3.err") &
kravik=$!
if window=$(waitwindow "Kravik 1.02.1 \\(RUSSIAN\\)" 60); then
    checkclient "$window" 1280 960
    key Return
    sleep 0.5
    key r
    zoomed=1
    for _ in $(seq 80); do
        kill -0 "$kravik" 2>/dev/null || break
        if timeout 10 import -window "$window" "$out/shot3.png" 2>/dev/null; then
            convert "$out/shot3.png" -sample 640x480! "$out/down3.png"
            convert "$out/down3.png" -sample 1280x960! "$out/up3.png"
            blocks=$(compare -metric AE "$out/shot3.png" "$out/up3.png" null: 2>&1 || true)
            masked "$out/down3.png" "$out/down3-masked.png"
            differ=$(compare -metric AE "$out/down3-masked.png" "$out/expected-masked.png" null: 2>&1 || true)
            if [ "$blocks" = 0 ] && [ "$differ" = 0 ]; then
                zoomed=0
                break
            fi
        fi
        sleep 0.25
    done
    if [ $zoomed -eq 0 ]; then
        echo "zoom 2: paused start view in uniform 2x2 blocks, identical scaled down"
    else
        fail "zoom 2: not the paused start view in 2x2 blocks (see $out/shot3.png)"
    fi
    timeout 10 "$out/xclose" "$window"
else
    fail "no window in run 3"
fi
waitexit
[ $status -eq 0 ] && echo "closed: status 0" || fail "closing the window ended with status $status"

if [ $failures -ne 0 ]; then
    echo "windows smoke run: $failures failure(s); files in $out" >&2
    exit 1
fi
echo "windows smoke run: passed"
