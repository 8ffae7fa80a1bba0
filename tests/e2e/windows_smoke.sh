#!/usr/bin/env bash
# Smoke run of the Windows build under wine64 and a private X server.
#
#   windows_smoke.sh KRAVIK.EXE KRAVIK-RENDER.EXE KRAVIK-RENDER FILE.mid WORKDIR [VIDEO.mid...]
#
# KRAVIK.EXE and KRAVIK-RENDER.EXE are 64-bit Windows builds, KRAVIK-RENDER
# the offline renderer of a native build of the same tree (it draws the
# expected pictures and writes the expected WAV file), WORKDIR a folder for
# the run; the wine prefix is kept there between runs. The runs take the
# locale en_US.UTF-8 (and ru_RU.UTF-8 where said), which must be installed.
#
# The renderer, kravik-render.exe:
#   - the WAV file, the PNG pictures and the JSON summary (but its timings)
#     are the native renderer's, byte for byte;
#   - --video of each VIDEO.mid (FILE.mid when none is named): the lossless
#     MKV decodes to the native renderer's frames (framemd5) and samples;
#     the MP4 has the native one's streams (h264 1280x960 yuv420p 60 fps,
#     aac 48000 Hz), decodes without an error, and every frame is at least
#     40 dB PSNR against the native one's; the time of both is reported;
#   - --video - into ffprobe through a pipe;
#   - --video into a missing folder: the native renderer's status and
#     message, and onto a full disk; its message with a Cyrillic name read
#     right in a console of a Cyrillic code page and in a pipe (UTF-8); SIGINT (the console's Ctrl+C) during a video: status 130,
#     no file left;
#   - --soundfont is refused with status 2 and the message of a build
#     without FluidSynth's library.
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
#   While the save dialog is up, the player takes a small share of a
#   processor, not a whole one.
# Run 2, no file named: the open dialog comes up after Enter (the player
# waiting for it takes a small share of a processor); the file's name typed
# without extension gets ".mid" and the song loads.
# Run 3, --zoom 2: the client area is 1280x960 where the centring puts it,
# and the paused playback view there is the renderer's picture with every
# pixel a uniform 2x2 block. Minimised, the player takes a small share of a
# processor; restored, it shows the same view.
# Runs 4 and 5, a file whose name is Chinese (outside the ANSI code page),
# on a Russian-locale and an English-locale system: the player reaches the
# paused playback view of the song; kravik-render.exe reads it and writes a
# WAV file and a lossless video of Chinese names, the native renderer's
# files byte for byte, and an MP4 of a Cyrillic name.
# Run 6, a file of more than 2 GiB: an unknown chunk of 2 GiB + 1 MiB (a
# sparse file) before the song's track; the player reaches the paused
# playback view the native renderer draws of it, and kravik-render.exe
# writes the song's WAV file.
set -euo pipefail

if [ $# -lt 5 ]; then
    echo "usage: windows_smoke.sh KRAVIK.EXE KRAVIK-RENDER.EXE KRAVIK-RENDER FILE.mid WORKDIR [VIDEO.mid...]" >&2
    exit 2
fi
exe=$(realpath "$1")
renderexe=$(realpath "$2")
render=$(realpath "$3")
midi=$(realpath "$4")
work=$(mkdir -p "$5" && realpath "$5")
shift 5
videosongs=()
for song in "$@"; do videosongs+=("$(realpath "$song")"); done
[ ${#videosongs[@]} -ne 0 ] || videosongs=("$midi")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/smallsong.sh"
out="$work/run"
rm -rf "$out"
mkdir -p "$out"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINEPREFIX="$work/wine" WINEARCH=win64 WINEDEBUG=-all
# Wine names the files of this machine in the locale's character set: UTF-8.
export LC_ALL=en_US.UTF-8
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
full=
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo -n)
cleanup() {
    [ -n "$kravik" ] && kill "$kravik" 2>/dev/null || true
    "$wineserver" -k 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    # The sparse file of run 6.
    rm -f "$out/big.mid"
    [ -n "$full" ] && "${sudo[@]}" umount "$full" 2>/dev/null || true
}
trap cleanup EXIT

echo "-- expected picture and sound from the native renderer"
"$render" -q --wav "$out/expected.wav" --png "-60=$out/expected.png" --paused "$midi"
"$render" -q --video "$out/expected.mkv" "$midi"
gcc -O2 -o "$out/xclose" "$here/xclose.c" -lX11
x86_64-w64-mingw32-gcc -O2 -o "$out/winshow.exe" "$here/winshow.c"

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
# window goes away can otherwise hold the server grabbed for ever. The
# expected picture is $2 (masked), expected-masked.png unless named.
samepicture() {
    timeout 10 import -window "$1" "$out/shot.png" 2>/dev/null || return 1
    masked "$out/shot.png" "$out/shot-masked.png"
    local differ
    differ=$(compare -metric AE "$out/shot-masked.png" "${2:-$out/expected-masked.png}" null: 2>&1 || true)
    [ "$differ" = 0 ]
}
# Waits up to $2 seconds for window $1 to show the picture $3 (as above).
waitpicture() {
    for _ in $(seq $(($2 * 4))); do
        kill -0 "$kravik" 2>/dev/null || return 1
        samepicture "$1" "${3:-}" && return 0
        sleep 0.25
    done
    return 1
}

# The processor time of process $1 and of the wine prefix's server over
# the next $2 seconds, in percent of one processor. A player waiting for
# a dialog or drawing a minimised window takes a small share; one whose
# loop spins takes a whole processor between the two.
cputicks() {
    local pid total=0 fields
    for pid in "$@"; do
        # utime and stime: the 12th and 13th fields after the command's name.
        fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
        read -r -a f <<<"$fields"
        total=$((total + f[11] + f[12]))
    done
    echo $total
}
serverpid() {
    local pid
    for pid in $(pgrep -x wineserver64; pgrep -x wineserver); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$pid"
    done
    return 0
}
cpushare() {
    local server before after
    server=$(serverpid)
    before=$(cputicks "$1" $server)
    sleep "$2"
    after=$(cputicks "$1" $server)
    echo $(((after - before) * 100 / ($2 * $(getconf CLK_TCK))))
}
# Fails unless the share measured ($1, percent) is below $2 percent.
checkshare() {
    if [ "$1" -lt "$2" ]; then
        echo "$3: $1% of a processor"
    else
        fail "$3: $1% of a processor, not below $2%"
    fi
}
cpulimit=30

# Runs the player on the Windows path $2 under the locale $3 and checks that
# it reaches the paused start view $4 (masked) within $5 seconds and that
# closing the window ends it with status 0. $1 names the run.
pausedview() {
    local name=$1 path=$2 locale=$3 picture=$4 seconds=$5 window
    (cd "$out" && LC_ALL=$locale SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="capture-$name.raw" \
        exec "$wine" "$exe" "$path" >"$out/$name.out" 2>"$out/$name.err") &
    kravik=$!
    if window=$(waitwindow "Kravik 1.02.1 \\(RUSSIAN\\)" 60); then
        sleep 0.5
        key Return
        if waitpicture "$window" "$seconds" "$picture"; then
            echo "$name: paused start view identical to the renderer's picture"
        else
            fail "$name: not the paused start view (see $out/shot.png; $(cat "$out/$name.err"))"
        fi
        # The window may be gone with a player that failed.
        timeout 10 "$out/xclose" "$window" 2>/dev/null || true
    else
        fail "$name: no window ($(cat "$out/$name.err"))"
    fi
    waitexit
    [ $status -eq 0 ] && echo "closed: status 0" || fail "$name: closing the window ended with status $status"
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

echo "-- kravik-render.exe against the native renderer"
# Run in folders of their own on the same relative names, so that the JSON
# summaries name the same file.
renderargs=(-q --json -o song.wav --png=-60=start.png --png=90=later.png --paused song.mid)
for side in native windows; do
    mkdir -p "$out/$side"
    cp "$midi" "$out/$side/song.mid"
done
(cd "$out/native" && "$render" "${renderargs[@]}" >summary.json)
status=0
(cd "$out/windows" && "$wine" "$renderexe" "${renderargs[@]}" >summary.json 2>render.err) || status=$?
[ $status -eq 0 ] || fail "kravik-render.exe: status $status: $(cat "$out/windows/render.err")"
for file in song.wav start.png later.png; do
    if cmp -s "$out/native/$file" "$out/windows/$file"; then
        echo "$file: identical"
    else
        fail "kravik-render.exe: $file differs from the native renderer's"
    fi
done
# The summary but the timings of reading and synthesis.
for side in native windows; do
    sed -E 's/"(readseconds|peakseconds|synthseconds)":[^,}]*/"\1":_/g' "$out/$side/summary.json" >"$out/$side/timeless.json"
done
if grep -q '"notes":' "$out/native/timeless.json" && cmp -s "$out/native/timeless.json" "$out/windows/timeless.json"; then
    echo "JSON summary: identical but the timings"
else
    fail "kravik-render.exe: the JSON summary differs: $(cat "$out/windows/summary.json")"
fi
echo "-- kravik-render.exe --video against the native renderer"
# What ffprobe says of a video's streams, one line each.
streams() {
    ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt,avg_frame_rate,sample_rate \
        -of compact=print_section=0:nokey=1 "$1"
}
# Times a command, in seconds with two decimals, into the variable seconds.
timed() {
    local start end
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    seconds=$(awk -v n=$((end - start)) 'BEGIN { printf "%.2f", n / 1e9 }')
}
n=0
for song in "${videosongs[@]}"; do
    n=$((n + 1))
    dir="$out/video$n"
    mkdir -p "$dir/native" "$dir/windows"
    cp "$song" "$dir/native/song.mid"
    cp "$song" "$dir/windows/song.mid"
    name=$(basename "$song")
    frames=0
    # The lossless Matroska: the same decoded frames and the same samples.
    (cd "$dir/native" && "$render" -q --video song.mkv song.mid)
    status=0
    (cd "$dir/windows" && "$wine" "$renderexe" -q --video song.mkv song.mid 2>mkv.err) || status=$?
    if [ $status -ne 0 ] || [ ! -s "$dir/windows/song.mkv" ]; then
        fail "$name: kravik-render.exe --video song.mkv: status $status: $(cat "$dir/windows/mkv.err")"
    else
        for side in native windows; do
            ffmpeg -nostdin -v error -i "$dir/$side/song.mkv" -map 0:v -f framemd5 "$dir/$side/frames.md5"
            ffmpeg -nostdin -v error -i "$dir/$side/song.mkv" -map 0:a -f s16le "$dir/$side/samples.raw"
        done
        frames=$(grep -cv '^#' "$dir/native/frames.md5" || true)
        if [ "$frames" -gt 0 ] && cmp -s "$dir/native/frames.md5" "$dir/windows/frames.md5"; then
            echo "$name: song.mkv: $frames frames identical to the native renderer's"
        else
            fail "$name: song.mkv: the frames differ from the native renderer's ($frames frames)"
        fi
        if [ -s "$dir/native/samples.raw" ] && cmp -s "$dir/native/samples.raw" "$dir/windows/samples.raw"; then
            echo "$name: song.mkv: $(($(stat -c %s "$dir/native/samples.raw") / 2)) samples identical"
        else
            fail "$name: song.mkv: the sound differs from the native renderer's"
        fi
    fi
    # The MP4: the same streams, decoding without an error, every frame
    # close to the native one. The two runs, timed, give the speed.
    timed "$render" -q --video "$dir/native/song.mp4" "$dir/native/song.mid"
    nativeseconds=$seconds
    status=0
    timed eval '(cd "$dir/windows" && "$wine" "$renderexe" -q --video song.mp4 song.mid 2>mp4.err) || status=$?'
    windowsseconds=$seconds
    if [ $status -ne 0 ] || [ ! -s "$dir/windows/song.mp4" ]; then
        fail "$name: kravik-render.exe --video song.mp4: status $status: $(cat "$dir/windows/mp4.err")"
        continue
    fi
    expected=$(streams "$dir/native/song.mp4")
    got=$(streams "$dir/windows/song.mp4")
    if [ "$got" = "$expected" ] && [ "$(head -n 1 <<<"$got")" = "h264|1280|960|yuv420p|60/1" ] &&
        [ "$(sed -n 2p <<<"$got" | cut -d'|' -f1,2)" = "aac|48000" ]; then
        echo "$name: song.mp4: $(tr '\n' ' ' <<<"$got")"
    else
        fail "$name: song.mp4: streams '$got', not '$expected'"
    fi
    errors=$(ffmpeg -nostdin -v error -i "$dir/windows/song.mp4" -f null - 2>&1 || echo "ffmpeg failed")
    [ -z "$errors" ] && echo "$name: song.mp4: decodes without an error" ||
        fail "$name: song.mp4 does not decode cleanly: $errors"
    ffmpeg -nostdin -v error -i "$dir/windows/song.mp4" -i "$dir/native/song.mp4" \
        -lavfi "[0:v][1:v]psnr=stats_file=$dir/psnr.log" -f null - 2>/dev/null || true
    verdict=$(awk -v want="$frames" '
        { for (i = 1; i <= NF; i++) if ($i ~ /^psnr_avg:/) { v = substr($i, 10); n++
              if (v != "inf" && v + 0 < 40) { low++; if (least == "" || v + 0 < least) least = v } } }
        END { if (n == 0 || (want > 0 && n != want)) print "frames compared: " n + 0 " of " want
              else if (low) print low " frames below 40 dB, the lowest " least
              else print "ok " n }' "$dir/psnr.log" 2>/dev/null || echo "no PSNR figures")
    case $verdict in
        ok*) echo "$name: song.mp4: every one of ${verdict#ok } frames at least 40 dB PSNR against the native one" ;;
        *) fail "$name: song.mp4 against the native one: $verdict" ;;
    esac
    songseconds=$(awk -v f="$frames" 'BEGIN { printf "%.1f", f / 60 }')
    echo "$name: speed of the MP4 ($songseconds s of video) on $(nproc) processors: native $nativeseconds s," \
        "kravik-render.exe under wine64 $windowsseconds s"
done

# A video to standard output, read by ffprobe from the pipe.
got=$(cd "$out/windows" && "$wine" "$renderexe" -q --video - song.mid 2>pipe.err |
    ffprobe -v error -show_entries stream=codec_name -of csv=p=0 - 2>&1 | tr -d '\r' | tr '\n' ' ' || true)
if [ "$got" = "h264 flac " ]; then
    echo "--video -: ffprobe reads h264 and flac from the pipe"
else
    fail "--video - into ffprobe: '$got' ($(cat "$out/windows/pipe.err"))"
fi
status=0
(cd "$out/windows" && "$wine" "$renderexe" -q --soundfont default -o font.wav song.mid >/dev/null 2>font.err) ||
    status=$?
nofont="kravik-render: --soundfont is not available: this kravik-render was built without FluidSynth's library"
if [ $status -eq 2 ] && [ "$(tr -d '\r' <"$out/windows/font.err" | head -n 1)" = "$nofont" ] &&
    [ ! -e "$out/windows/font.wav" ]; then
    echo "--soundfont: refused, status 2"
else
    fail "kravik-render.exe --soundfont: status $status, '$(cat "$out/windows/font.err")'"
fi

# Failures, with the native renderer's statuses and messages: a folder
# that does not exist, and a stop signal (Ctrl+C) in the middle of the
# video, which leaves no file behind.
for side in native windows; do
    status=0
    if [ $side = native ]; then
        (cd "$out/$side" && "$render" -q --video nofolder/song.mp4 song.mid 2>nofolder.err) || status=$?
    else
        (cd "$out/$side" && "$wine" "$renderexe" -q --video nofolder/song.mp4 song.mid 2>nofolder.err) || status=$?
    fi
    echo "$status $(tr -d '\r' <"$out/$side/nofolder.err")" >"$out/$side/nofolder.txt"
done
if cmp -s "$out/native/nofolder.txt" "$out/windows/nofolder.txt" && [ "$(cut -d' ' -f1 "$out/native/nofolder.txt")" = 1 ]; then
    echo "--video into a missing folder: $(cat "$out/windows/nofolder.txt")"
else
    fail "--video into a missing folder: '$(cat "$out/windows/nofolder.txt")', not '$(cat "$out/native/nofolder.txt")'"
fi
# Messages in a console, under a Russian locale (wine's console then has
# a Cyrillic code page, where UTF-8 bytes come out as other letters), and
# to a pipe: the folder's Cyrillic name as it is in both. wine makes a
# console of a terminal: script gives it one.
message="kravik-render: нет/видео.mp4: cannot write the video"
console=$(cd "$out/windows" && LC_ALL=ru_RU.UTF-8 timeout 60 script -qec \
    "$(printf '%q ' "$wine" "$renderexe" --video нет/видео.mp4 song.mid)" /dev/null 2>&1 |
    sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r' || true)
if grep -qF "$message" <<<"$console"; then
    echo "a message in a console: '$message' as written"
else
    fail "a message in a console: '$console', not '$message'"
fi
# The progress line, in the console too.
progress=$(cd "$out/windows" && LC_ALL=ru_RU.UTF-8 timeout 60 script -qec \
    "$(printf '%q ' "$wine" "$renderexe" --video progress.mkv song.mid)" /dev/null 2>&1 |
    sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr '\r' '\n' || true)
progress=$(grep -a '^video: [0-9]* of [0-9]* frames' <<<"$progress" | head -n 1 || true)
rm -f "$out/windows/progress.mkv"
if [ -n "$progress" ]; then
    echo "the progress line in a console: '$progress'"
else
    fail "no progress line in a console"
fi
piped=$(cd "$out/windows" && LC_ALL=ru_RU.UTF-8 "$wine" "$renderexe" --video нет/видео.mp4 song.mid 2>&1 >/dev/null |
    cat || true)
if grep -qF "$message" <<<"$piped"; then
    echo "a message into a pipe: UTF-8"
else
    fail "a message into a pipe: '$piped', not '$message'"
fi

# SIGINT, which wine turns into the console's Ctrl+C, while the video of a
# song of 30 s is written (long enough on any machine: the shared songs
# may be missing, and the smoke run's own lasts 1.5 s).
rm -f "$out/windows/stopped.mkv"
longsong "$out/windows/stop.mid" 30
(cd "$out/windows" && exec "$wine" "$renderexe" -q --video stopped.mkv stop.mid 2>stop.err) &
stopping=$!
for _ in $(seq 200); do
    compgen -G "$out/windows/kravik-*.part" >/dev/null && break
    sleep 0.05
done
sleep 0.5
kill -INT "$stopping" 2>/dev/null || true
status=0
wait "$stopping" || status=$?
if [ $status -eq 130 ] && [ ! -e "$out/windows/stopped.mkv" ] && ! compgen -G "$out/windows/kravik-*.part" >/dev/null; then
    echo "Ctrl+C during --video: status 130, no file left"
else
    fail "Ctrl+C during --video: status $status, files: $(cd "$out/windows" && echo stopped.mkv kravik-*.part)" \
        "($(cat "$out/windows/stop.err"))"
fi

# A full disk: a small file system of its own (where this machine lets
# one be mounted) that the video outgrows. The native renderer's status
# and message, and nothing left.
full="$out/full"
mkdir -p "$full"
if "${sudo[@]}" mount -t tmpfs -o size=4m tmpfs "$full" 2>/dev/null; then
    for side in native windows; do
        status=0
        if [ $side = native ]; then
            (cd "$out/windows" && "$render" -q --video ../full/song.mkv stop.mid 2>"$out/$side-full.err") ||
                status=$?
        else
            (cd "$out/windows" && "$wine" "$renderexe" -q --video ../full/song.mkv stop.mid 2>"$out/$side-full.err") ||
                status=$?
        fi
        echo "$status $(tr -d '\r' <"$out/$side-full.err") $(ls -A "$full")" >"$out/$side-full.txt"
    done
    if cmp -s "$out/native-full.txt" "$out/windows-full.txt" && [ "$(cut -d' ' -f1 "$out/native-full.txt")" = 1 ]; then
        echo "--video onto a full disk: $(cat "$out/windows-full.txt"), nothing left"
    else
        fail "--video onto a full disk: '$(cat "$out/windows-full.txt")', not '$(cat "$out/native-full.txt")'"
    fi
    "${sudo[@]}" umount "$full"
else
    echo "--video onto a full disk: not checked, no file system can be mounted here"
fi
full=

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
# press lasts, so Enter is still down as the playback stage begins: it
# starts nothing, and the view waits paused at the start.
key Return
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
    checkshare "$(cpushare "$kravik" 3)" $cpulimit "the save dialog up"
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
        checkshare "$(cpushare "$kravik" 3)" $cpulimit "the open dialog up"
        # The dialog may open in the folder used last: the whole path.
        timeout 10 xdotool type --delay 20 "$(winpath "${midi%.mid}")"
        sleep 0.3
        # The Enter that closed the dialog starts nothing either.
        key Return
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
# Succeeds when window $1 shows the paused start view in 2x2 blocks within
# 20 seconds.
zoomedview() {
    local blocks differ
    for _ in $(seq 80); do
        kill -0 "$kravik" 2>/dev/null || return 1
        if timeout 10 import -window "$1" "$out/shot3.png" 2>/dev/null; then
            convert "$out/shot3.png" -sample 640x480! "$out/down3.png"
            convert "$out/down3.png" -sample 1280x960! "$out/up3.png"
            blocks=$(compare -metric AE "$out/shot3.png" "$out/up3.png" null: 2>&1 || true)
            masked "$out/down3.png" "$out/down3-masked.png"
            differ=$(compare -metric AE "$out/down3-masked.png" "$out/expected-masked.png" null: 2>&1 || true)
            [ "$blocks" = 0 ] && [ "$differ" = 0 ] && return 0
        fi
        sleep 0.25
    done
    return 1
}
(cd "$out" && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=capture3.raw \
    exec "$wine" "$exe" --zoom 2 "$(winpath "$midi")" >"$out/run3.out" 2>"$out/run3.err") &
kravik=$!
if window=$(waitwindow "Kravik 1.02.1 \\(RUSSIAN\\)" 60); then
    checkclient "$window" 1280 960
    key Return
    if zoomedview "$window"; then
        echo "zoom 2: paused start view in uniform 2x2 blocks, identical scaled down"
    else
        fail "zoom 2: not the paused start view in 2x2 blocks (see $out/shot3.png)"
    fi
    # Minimised, the player draws for nobody; restored, it shows the view
    # again.
    if (cd "$out" && "$wine" winshow.exe minimize); then
        checkshare "$(cpushare "$kravik" 3)" $cpulimit "minimised"
        if (cd "$out" && "$wine" winshow.exe restore) && zoomedview "$window"; then
            echo "restored: the paused start view again"
        else
            fail "restored: not the paused start view in 2x2 blocks (see $out/shot3.png)"
        fi
    else
        fail "the window could not be minimised"
    fi
    timeout 10 "$out/xclose" "$window"
else
    fail "no window in run 3"
fi
waitexit
[ $status -eq 0 ] && echo "closed: status 0" || fail "closing the window ended with status $status"

# A name outside the ANSI code page of either locale.
chinese="月光曲"
cp "$midi" "$out/$chinese.mid"
for locale in ru_RU.UTF-8 en_US.UTF-8; do
    echo "-- run $([ $locale = ru_RU.UTF-8 ] && echo 4 || echo 5): $chinese.mid on the command line, $locale"
    pausedview "chinese-${locale%%_*}" "$(winpath "$out/$chinese.mid")" "$locale" "$out/expected-masked.png" 20
    rm -f "$out/歌曲.wav" "$out/视频.mkv" "$out/песня.mp4"
    status=0
    (cd "$out" && LC_ALL=$locale "$wine" "$renderexe" -q -o 歌曲.wav --video 视频.mkv "$chinese.mid" \
        2>"$out/chinese-render.err") || status=$?
    if [ $status -eq 0 ] && cmp -s "$out/歌曲.wav" "$out/expected.wav"; then
        echo "kravik-render.exe: 歌曲.wav written from $chinese.mid, identical"
    else
        fail "kravik-render.exe under $locale: status $status, 歌曲.wav missing or different: $(cat "$out/chinese-render.err")"
    fi
    if [ $status -eq 0 ] && cmp -s "$out/视频.mkv" "$out/expected.mkv"; then
        echo "kravik-render.exe: 视频.mkv written from $chinese.mid, the native renderer's file"
    else
        fail "kravik-render.exe under $locale: 视频.mkv missing or not the native renderer's file"
    fi
    status=0
    (cd "$out" && LC_ALL=$locale "$wine" "$renderexe" -q --video песня.mp4 "$chinese.mid" 2>"$out/cyrillic.err") ||
        status=$?
    if [ $status -eq 0 ] && [ "$(streams "$out/песня.mp4" | head -n 1 | cut -d'|' -f1)" = h264 ]; then
        echo "kravik-render.exe: песня.mp4 written from $chinese.mid"
    else
        fail "kravik-render.exe under $locale: status $status, песня.mp4 missing or no H.264: $(cat "$out/cyrillic.err")"
    fi
done

echo "-- run 6: a file of more than 2 GiB"
# The song's header, an unknown chunk of 2 GiB + 1 MiB left as a hole in a
# sparse file, then the song's track.
python3 - "$midi" "$out/big.mid" <<'EOF'
import sys
song = open(sys.argv[1], "rb").read()
length = (1 << 31) + (1 << 20)
with open(sys.argv[2], "wb") as out:
    out.write(song[:14])
    out.write(b"XBIG" + length.to_bytes(4, "big"))
    out.seek(length, 1)
    out.write(song[14:])
EOF
"$render" -q --png "-60=$out/big.png" --paused "$out/big.mid"
masked "$out/big.png" "$out/big-masked.png"
pausedview big "$(winpath "$out/big.mid")" en_US.UTF-8 "$out/big-masked.png" 60
status=0
(cd "$out" && "$wine" "$renderexe" -q -o big.wav big.mid 2>"$out/big-render.err") || status=$?
if [ $status -eq 0 ] && cmp -s "$out/big.wav" "$out/expected.wav"; then
    echo "kravik-render.exe: big.wav identical to the song's"
else
    fail "kravik-render.exe on the file of more than 2 GiB: status $status: $(cat "$out/big-render.err")"
fi
rm -f "$out/big.mid"

if [ $failures -ne 0 ]; then
    echo "windows smoke run: $failures failure(s); files in $out" >&2
    exit 1
fi
echo "windows smoke run: passed"
