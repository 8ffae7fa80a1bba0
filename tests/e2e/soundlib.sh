# Shared by the sound tests: the player through SDL's PulseAudio driver into
# the null sink of a private sound server, the sink's monitor recorded by
# avprobe. Sourced after lib.sh.
: "${AVPROBE:?AVPROBE names the recorder}"
: "${PCMALIGN:?PCMALIGN names the alignment tool}"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/soundserver.sh"

probepid=""
stresspid=""
soundcleanup() {
    [ -n "$probepid" ] && kill "$probepid" 2>/dev/null || true
    [ -n "$stresspid" ] && kill "$stresspid" 2>/dev/null || true
    stopsoundserver
    cleanup
}
trap soundcleanup EXIT

# Starts the player with the given arguments, its sound going to the
# private server, and waits for its window.
startplayerpulse() {
    SDL_AUDIODRIVER=pulseaudio "$KRAVIK" "$@" >"$work/out" 2>"$work/err" &
    kpid=$!
    waitforwindow
}

# Chooses the frame rate on the selection screen (which starts at 60): 60,
# or one of the two ends of the list, 1 and 48000, by holding Down or Up;
# checks the screen shows it, and accepts it.
chooserate() {
    local rate=$1 key=""
    [ "$rate" -gt 60 ] && key=Up
    [ "$rate" -lt 60 ] && key=Down
    "$DRAWSCREEN" fpsselect "$rate" "$work/select$rate.png"
    if [ -n "$key" ]; then
        # Held: the selection repeats every frame after eight; it stops at
        # the ends of the list, 1 and 48000.
        xdotool keydown "$key"
        sleep 3
        xdotool keyup "$key"
    fi
    waitpicture "$work/select$rate.png"
    holdkey 0.1 Return
}

# Starts recording the sink's monitor into FILE for at most SECONDS; the
# pixels at the points given are watched too. Lines written to the fifo
# $work/probe.in are noted as key moments; "stop" ends the recording. The
# recorder runs on the processors listed in $probecpus when it is set.
probecpus=""
startprobe() {
    local file=$1 seconds=$2
    shift 2
    rm -f "$work/probe.in"
    mkfifo "$work/probe.in"
    local on=()
    [ -z "$probecpus" ] || on=(taskset -c "$probecpus")
    "${on[@]}" "$AVPROBE" kravik.monitor "$win" "$seconds" "$file" "$@" <"$work/probe.in" >"$work/probe.out" 2>"$work/probe.err" &
    probepid=$!
    exec 7>"$work/probe.in"
    local i
    for i in $(seq 1 100); do
        grep -q '^start' "$work/probe.out" 2>/dev/null && return 0
        kill -0 "$probepid" 2>/dev/null || break
        sleep 0.05
    done
    fail "the recorder did not start: $(cat "$work/probe.err")"
}

# Notes a key moment in the recording.
probekey() { echo key >&7; }

# Ends the recording.
stopprobe() {
    echo stop >&7 || true
    exec 7>&-
    wait "$probepid" || fail "the recorder failed: $(cat "$work/probe.err")"
    probepid=""
}

# The latency the sink was configured for, in seconds: the null sink plays
# each piece up to that long after it shows in the monitor.
sinklatency() {
    pactl list sinks | sed -n 's/.*configured \([0-9]*\) usec.*/\1/p' | head -1 | awk '{ printf "%.6f\n", $1 / 1e6 }'
}

# Keeps processors busy until stopbusy: THREADS busy threads (by default
# one per processor), on the processors listed in CPUS (by default all the
# test may use).
#   startbusy [THREADS [CPUS]]
startbusy() {
    local threads=${1:-$(nproc)} on=()
    [ -z "${2:-}" ] || on=(taskset -c "$2")
    "${on[@]}" stress-ng --cpu "$threads" --cpu-method matrixprod --quiet &
    stresspid=$!
    sleep 1
}

# The processors this process may run on, one number a line.
usablecpus() {
    local list range
    list=$(taskset -c -p $$ | sed 's/.*: *//')
    for range in ${list//,/ }; do
        seq "${range%-*}" "${range#*-}"
    done
}

stopbusy() {
    kill "$stresspid" 2>/dev/null || true
    wait "$stresspid" 2>/dev/null || true
    stresspid=""
}

# Writes a MIDI file of SECONDS seconds: format 0, 96 ticks per quarter
# note at the default tempo, a note every eighth of a second climbing
# through three octaves and starting over, so that every stretch of the
# sound belongs to one place of the song.
scalesong() {
    local file=$1 seconds=$2 track="" n key
    for n in $(seq 0 $((seconds * 8 - 1))); do
        key=$((48 + n % 36))
        track+="\\x00\\x90\\x$(printf %02x $key)\\x64\\x18\\x80\\x$(printf %02x $key)\\x40"
    done
    track+="\\x00\\xFF\\x2F\\x00"
    format0file "$file" "$track"
}
