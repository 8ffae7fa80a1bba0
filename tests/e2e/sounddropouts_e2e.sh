# The player through a real desktop sound server, with no dropout: SDL's
# PulseAudio driver plays into the null sink of a private PulseAudio
# server, and the sink's monitor is recorded. plectrum.mid (18.5 s) is
# played whole five times on the machine as it is. Then its first eight
# seconds are played twenty times with twice as many busy threads as the
# processors the test may use, and, where it may use more than two, twenty
# times more with the player, the sound server, the recorder and the load
# kept on two of them (twice as many busy threads as those two). Every
# recording must hold the exported song's samples in order (the first
# eight seconds of them in the loaded plays), after the second of lead-in,
# with no gap and no repeat.
# Needs the shared MIDI files: exits 77 (skipped) without them.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/soundlib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"
song="${SHARED_MIDI:-}/plectrum.mid"
if [ ! -f "$song" ]; then
    echo "sounddropouts_e2e: skipped, no shared MIDI file at $song"
    exit 77
fi

startdisplay
startsoundserver || fail "no sound server"
"$KRAVIK_RENDER" -q --wav "$work/song.wav" "$song"
# The loaded plays' part: the WAV's header and its first eight seconds
# (the tools read the samples after the header, whatever it says of them).
partseconds=8
head -c $((44 + 2 * 48000 * partseconds)) "$work/song.wav" >"$work/part.wav"
# Seconds to record: the lead-in, the samples, and the latency with some
# room. The first play's recording holds about a second less than it was
# given (measured: 19.6 s of 20.5 against 20.6 in the plays after it),
# which took the last 27 ms of the song off one play in CI: a second and
# a half of room.
seconds() { awk -v n="$(($(stat -c %s "$1") - 44))" 'BEGIN { printf "%.2f\n", 1 + n / 2 / 48000 + 1.5 }'; }

startplayerpulse "$song"
"$DRAWSCREEN" fpsselect 60 "$work/select60.png"
waitpicture "$work/select60.png"
holdkey 0.1 Return
"$KRAVIK_RENDER" -q --paused --png=-60="$work/start.png" "$song"
waitpicture "$work/start.png" "$meterrows"

failures=0
plays=0
#   play N MACHINE WAV
play() {
    local n=$1 machine=$2 wav=$3
    plays=$((plays + 1))
    holdkey 0.3 r
    startprobe "$work/play$n.raw" 60
    sleep 0.2
    holdkey 0.2 space
    sleep "$(seconds "$wav")"
    stopprobe
    if "$PCMFIND" "$work/play$n.raw" "$wav" 48000 >/dev/null 2>&1; then
        echo "play $n ($machine): every sample in order, no gap, no repeat"
    else
        failures=$((failures + 1))
        echo "play $n ($machine): $("$PCMALIGN" "$work/play$n.raw" "$wav" | tail -1)" >&2
    fi
}

for n in 1 2 3 4 5; do play "$n" "as it is" "$work/song.wav"; done

cpus=$(nproc)
startbusy $((2 * cpus))
for n in $(seq 6 25); do play "$n" "$((2 * cpus)) busy threads on $cpus processors" "$work/part.wav"; done
stopbusy

if [ "$cpus" -gt 2 ]; then
    two=$(usablecpus | tail -2 | paste -sd,)
    taskset -a -c -p "$two" "$kpid" >/dev/null
    taskset -a -c -p "$two" "$soundserverpid" >/dev/null
    probecpus=$two
    startbusy 4 "$two"
    for n in $(seq 26 45); do play "$n" "4 busy threads, all on processors $two" "$work/part.wav"; done
    stopbusy
fi

closewindow
[ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"
[ "$failures" = 0 ] || fail "$failures of $plays plays were not exact"
echo "sounddropouts_e2e: passed ($plays plays exact)"
