# The reader on a hostile file, as a user meets it: a 7.7 KB file whose
# 1920 notes, begun at once, are ended together by the end of track four
# million frames later (a song of 2 GB of frames). With less address space
# than that (ulimit -v), kravik-render refuses it with status 5 and one
# line naming the cause, never an abort.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/smallsong.sh"

# 16 channels x 120 keys struck at tick 0, each note-on with its status.
track=""
for channel in $(seq 0 15); do
    status=$(printf '%02x' $((0x90 + channel)))
    for key in $(seq 0 119); do
        track+="\\x00\\x$status\\x$(printf '%02x' "$key")\\x64"
    done
done
# Four million frames at 60 a second, the default tempo and 96 ticks a
# quarter: 19200000 ticks, as a variable-length quantity.
ticks=19200000
track+="\\x$(printf '%02x' $((0x80 | (ticks >> 21 & 127))))\\x$(printf '%02x' $((0x80 | (ticks >> 14 & 127))))"
track+="\\x$(printf '%02x' $((0x80 | (ticks >> 7 & 127))))\\x$(printf '%02x' $((ticks & 127)))"
track+="\\xFF\\x2F\\x00"
format0file "$work/held.mid" "$track"
size=$(stat -c %s "$work/held.mid")
[ "$size" -lt 8000 ] || fail "the hostile file is $size bytes"

status=0
(ulimit -v 1000000 && exec "$KRAVIK_RENDER" -q --json "$work/held.mid") >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 5 ] || fail "with 1 GB of address space the status is $status, not 5"
[ "$(wc -l <"$work/err")" = 1 ] || fail "not one line on standard error: $(cat "$work/err")"
grep -q "^kravik-render: $work/held.mid: the song is too long to load: " "$work/err" || fail "the line: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "output for a refused file: $(cat "$work/out")"
echo "reader_e2e: passed"
