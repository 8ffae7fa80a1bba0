# kravik-render --video from the command line: exit statuses and messages,
# the progress line on a terminal, and the stop signals halfway through
# leaving no file behind. Needs no display.
set -euo pipefail
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"
work=$(mktemp -d /tmp/kravik-video-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/smallsong.sh"
source "$(dirname "$0")/stoplib.sh"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Writes a MIDI file of one note held for about a minute (17280 ticks at
# 96 per quarter note).
longsong() {
    local track="\x00\x90\x3C\x64\x81\x87\x00\x80\x3C\x40\x00\xFF\x2F\x00"
    printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk\x00\x00\x00\x0E'"$track" >"$1"
}

smallsong "$work/small.mid"
longsong "$work/long.mid"

# Runs the renderer; sets status and leaves its standard error in $work/err.
render() {
    status=0
    "$KRAVIK_RENDER" "$@" 2>"$work/err" >/dev/null || status=$?
}

# Nothing in the folder but the songs (and what is named).
onlysongs() {
    local left
    left=$(cd "$work" && ls -A | grep -v -x -e small.mid -e long.mid -e err "$@" || true)
    [ -z "$left" ] || fail "files left behind: $left"
}

# A video of the small song, and the help naming the options.
render -q --video "$work/small.mp4" "$work/small.mid"
[ "$status" = 0 ] || fail "the MP4 gave status $status: $(cat "$work/err")"
[ -s "$work/small.mp4" ] || fail "no MP4 written"
"$KRAVIK_RENDER" --help | grep -q -- "--video OUT" || fail "the help does not name --video"

# Bad command lines: status 2, a message, and nothing written.
render -q --video "$work/small.avi" "$work/small.mid"
[ "$status" = 2 ] || fail "an unknown extension gave status $status"
grep -q "name it .mp4 (H.264 video and AAC sound, to play and share) or .mkv" "$work/err" ||
    fail "the formats are not listed: $(cat "$work/err")"
render -q --video "$work/small.mkv" -r 1600 "$work/small.mid"
[ "$status" = 2 ] || fail "1600 frames per second in Matroska gave status $status"
grep -q "Matroska carries at most 1000 frames per second" "$work/err" || fail "no reason given: $(cat "$work/err")"
render -q --video "$work/small.mp4" --zoom 9 "$work/small.mid"
[ "$status" = 2 ] || fail "zoom 9 gave status $status"
onlysongs -e small.mp4
rm "$work/small.mp4"

# An output that cannot be written: status 1, nothing left.
render -q --video "$work/no/such/folder/out.mp4" "$work/small.mid"
[ "$status" = 1 ] || fail "an unwritable output gave status $status"
grep -q "cannot write the video" "$work/err" || fail "no message: $(cat "$work/err")"
# A file the reader refuses: the reader's status (3: cannot be read).
render -q --video "$work/out.mp4" "$work/missing.mid"
[ "$status" = 3 ] || fail "a missing MIDI file gave status $status"
onlysongs

# On a terminal: the progress line with the real-time factor and the time
# left, cleared at the end.
script -qfec "'$KRAVIK_RENDER' --video '$work/small.mkv' '$work/small.mid'" /dev/null >"$work/tty" ||
    fail "the run on a terminal failed: $(cat "$work/tty")"
grep -aq "video: [0-9]* of 121 frames (.*%), [0-9.]*x real time, [0-9:]* left" "$work/tty" ||
    fail "no progress line: $(tr '\r' '\n' <"$work/tty" | tail -5)"
rm "$work/small.mkv" "$work/tty"

# SIGHUP, SIGINT, SIGTERM and SIGQUIT while the video is written, a
# megabyte into it (of about 3 as MP4, 30 as Matroska): the process ends
# by the signal and leaves neither the video nor its temporary file.
ulimit -c 0
cd "$work"
for signal in HUP INT TERM QUIT; do
    for name in long.mp4 long.mkv; do
        stopat "$signal" 1000000 "$KRAVIK_RENDER" -q --video "$name" long.mid 2>"$work/err"
        [ -n "$stopsize" ] || fail "SIG$signal: the video was not being written"
        [ "$stopsize" != complete ] || fail "SIG$signal: $name was complete before the signal"
        expected=$((128 + $(kill -l "$signal")))
        [ "$stopstatus" = "$expected" ] || fail "SIG$signal: $name gave status $stopstatus, not $expected: $(cat err)"
        onlysongs
    done
done
echo "video_e2e: passed"
