# The player through a real desktop sound server, with no dropout: SDL's
# PulseAudio driver plays into the null sink of a private PulseAudio
# server, and the sink's monitor is recorded. plectrum.mid (18.5 s) is
# played five times on the machine as it is and five times with every
# processor kept busy; every recording must hold the exported song's
# samples in order, after the second of lead-in, with no gap and no repeat.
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
samples=$((($(stat -c %s "$work/song.wav") - 44) / 2))
# The lead-in, the song, and the latency with some room.
playseconds=$(awk -v n="$samples" 'BEGIN { printf "%.2f\n", 1 + n / 48000 + 0.5 }')

startplayerpulse "$song"
"$DRAWSCREEN" fpsselect 60 "$work/select60.png"
waitpicture "$work/select60.png"
holdkey 0.1 Return
"$KRAVIK_RENDER" -q --paused --png=-60="$work/start.png" "$song"
waitpicture "$work/start.png" "$meterrows"

failures=0
play() {
    local n=$1 machine=$2
    holdkey 0.3 r
    startprobe "$work/play$n.raw" 60
    sleep 0.2
    holdkey 0.2 space
    sleep "$playseconds"
    stopprobe
    if "$PCMFIND" "$work/play$n.raw" "$work/song.wav" 48000 >/dev/null 2>&1; then
        echo "play $n ($machine): every sample in order, no gap, no repeat"
    else
        failures=$((failures + 1))
        echo "play $n ($machine): $("$PCMALIGN" "$work/play$n.raw" "$work/song.wav" | tail -1)" >&2
    fi
}

for n in 1 2 3 4 5; do play "$n" "as it is"; done
startbusy
for n in 6 7 8 9 10; do play "$n" "all $(nproc) processors busy"; done
stopbusy

closewindow
[ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"
[ "$failures" = 0 ] || fail "$failures of 10 plays were not exact"
echo "sounddropouts_e2e: passed"
