# The player through a real desktop sound server: SDL's PulseAudio driver
# plays into the null sink of a private PulseAudio server, whose monitor is
# recorded on the same clock as the window's pixels are watched.
#   - Picture and sound: the small song played five times at 60 frames per
#     second; the first note's key lights within one video frame of the
#     moment its sound is played (the sink plays each piece up to its
#     configured latency after the monitor shows it), in the median of the
#     five plays (a busy machine can hold up the drawing now and then).
#     Each recording holds the exported song exactly.
#   - A seek while playing (Shift+Right, 60 frames): the recording holds the
#     song up to some point, then the song from the start of the frame 60
#     frames after the one playing there, with no gap; the jump is heard no
#     later than the device's latency, one device buffer and one frame after
#     the key (the sound already handed to the device cannot be taken
#     back).
#   - The two ends of the rates offered: 1 frame per second (a frame 20
#     device buffers long, each buffer ending inside a frame) and 48000 (one
#     sample per frame, 2400 frames per buffer): each plays the song
#     exactly.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/soundlib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"

startdisplay
startsoundserver || fail "no sound server"
smallsong "$work/song.mid"
scalesong "$work/scale.mid" 6
render() { "$KRAVIK_RENDER" -q "$@" >/dev/null; }

# The player reads the keys once a frame: at 1 frame per second a key must
# be held for over a second to be seen.
hold=0.3

# Starts the player on a song at a rate, paused at the start.
startat() {
    local file=$1 rate=$2
    hold=0.3
    [ "$rate" -lt 5 ] && hold=$(awk -v r="$rate" 'BEGIN { print 1.2 / r }')
    startplayerpulse "$file"
    chooserate "$rate"
    render --fps "$rate" --paused --png=-"$rate"="$work/start$rate.png" "$file"
    waitpicture "$work/start$rate.png" "$meterrows"
}

# Plays from the start for the given seconds, recording into FILE, the
# pixels at the further arguments watched.
playrecorded() {
    local file=$1 seconds=$2
    shift 2
    holdkey "$hold" r
    startprobe "$file" 30 "$@"
    sleep 0.2
    holdkey "$hold" space
    sleep "$seconds"
    latency=$(sinklatency)
    stopprobe
}

probevalue() { awk -v k="$1" '$1 == k { print $2; exit }' "$work/probe.out"; }

# --- Picture and sound. The key of the first note (60, columns 300-304 of
# the keyboard band) is white before the song and lit in its first frame.
key60="302,445"
render --png=-1="$work/before.png" --png=0="$work/first.png" "$work/song.mid"
[ "$(convert "$work/before.png" -format "%[pixel:p{$key60}]" info:)" = "srgb(255,255,255)" ] ||
    fail "the first note's key is not white before the song"
[ "$(convert "$work/first.png" -format "%[pixel:p{$key60}]" info:)" != "srgb(255,255,255)" ] ||
    fail "the first note's key is not lit in the song's first frame"
render --wav "$work/song.wav" "$work/song.mid"

startat "$work/song.mid" 60
offsets=()
for n in 1 2 3 4 5; do
    playrecorded "$work/av$n.raw" 3 "$key60"
    at=$("$PCMFIND" "$work/av$n.raw" "$work/song.wav" 48000) ||
        fail "play $n: the recording does not hold the song exactly: $("$PCMALIGN" "$work/av$n.raw" "$work/song.wav" | tail -1)"
    sample0=$(probevalue sample0)
    lit=$(awk '$1 == "pixel" && $4 != "ffffff" { print $3; exit }' "$work/probe.out")
    [ -n "$lit" ] || fail "play $n: the first note's key never lit"
    offset=$(awk -v lit="$lit" -v s0="$sample0" -v at="$at" -v lat="$latency" \
        'BEGIN { printf "%.1f\n", (lit - (s0 + at / 48000 + lat)) * 1000 }')
    offsets+=("$offset")
done
median=$(printf '%s\n' "${offsets[@]}" | sort -g | sed -n 3p)
echo "picture after sound at 60 fps, ms: ${offsets[*]}; median $median (sink latency $latency s)"
awk -v o="$median" 'BEGIN { exit !(o >= -1000 / 60 && o <= 1000 / 60) }' ||
    fail "the picture is $median ms after the sound (median), more than a frame (16.7 ms) apart"
closewindow
[ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"

# --- A seek while playing.
render --wav "$work/scale.wav" "$work/scale.mid"
startat "$work/scale.mid" 60
startprobe "$work/seek.raw" 30
sleep 0.2
holdkey 0.2 space
sleep 2.5
probekey
presskey shift+Right
sleep 5.5
latency=$(sinklatency)
stopprobe
"$PCMALIGN" "$work/seek.raw" "$work/scale.wav" >"$work/seek.align" || fail "the seek recording holds no song"
read -r _ _ stretches _ gaps _ _ _ skips _ backs _ first _ last < <(grep '^summary' "$work/seek.align")
songlast=$("$PCMALIGN" "$work/scale.wav" "$work/scale.wav" 2>/dev/null | awk '$1 == "summary" { print $NF }')
[ "$stretches" = 2 ] && [ "$skips" = 1 ] && [ "$gaps" = 0 ] && [ "$backs" = 0 ] && [ "$last" = "$songlast" ] ||
    fail "the seek was not one jump forward: $(cat "$work/seek.align")"
read -r _ at1 from1 _ < <(grep '^stretch' "$work/seek.align" | head -1)
read -r _ at2 from2 _ < <(grep '^stretch' "$work/seek.align" | tail -1)
# The new frame starts where the second stretch does, or a few samples
# before when the frame begins with samples that are zero (the stretch then
# starts at its first sample that is not).
into=$((from2 % 800))
start=$((at2 - into))
cmp -s -n $((2 * into)) -i $((2 * start)):$((44 + 2 * (from2 - into))) "$work/seek.raw" "$work/scale.wav" ||
    fail "after the seek the song goes on inside a frame (sample $from2)"
# Where the song would have gone on without the seek, and the frame there.
before=$(((from1 + start - at1) / 800))
jump=$((from2 / 800 - before))
[ "$jump" = 60 ] || fail "the seek moved the song $jump frames, not 60"
at2=$start
keyat=$(probevalue key)
sample0=$(probevalue sample0)
delay=$(awk -v k="$keyat" -v s0="$sample0" -v at="$at2" -v lat="$latency" \
    'BEGIN { printf "%.1f\n", (s0 + at / 48000 + lat - k) * 1000 }')
# The device's latency (one buffer), the wait for the next buffer (up to
# one), a frame until the keys are read, and 50 ms for the key to reach the
# window from the test on a busy machine.
awk -v d="$delay" 'BEGIN { exit !(d > 0 && d <= 50 + 50 + 1000 / 60 + 50) }' ||
    fail "the seek was heard $delay ms after the key"
echo "seek heard $delay ms after the key, $jump frames on"
closewindow
[ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"

# --- Other frame rates.
for rate in 1 48000; do
    render --fps "$rate" --wav "$work/song$rate.wav" "$work/song.mid"
    startat "$work/song.mid" "$rate"
    playrecorded "$work/rate$rate.raw" 4
    "$PCMFIND" "$work/rate$rate.raw" "$work/song$rate.wav" 48000 >/dev/null ||
        fail "at $rate fps the recording does not hold the song exactly: $("$PCMALIGN" "$work/rate$rate.raw" "$work/song$rate.wav" | tail -1)"
    echo "$rate fps: the song exactly"
    closewindow
    [ "$exitstatus" = 0 ] || fail "closing the window gave status $exitstatus"
done
echo "sound_e2e: passed"
