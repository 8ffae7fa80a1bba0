# Songs of known size for the memory tests, written by the project itself.
# Sourced after lib.sh and smallsong.sh.

# Writes FILE, one note held for FRAMES frames at 60 a second (the
# reader's default tempo, 333333 microseconds a quarter, at 96 ticks a
# quarter: 4.8 ticks a frame): a song of FRAMES frames from a file of 37
# bytes.
onenote() {
    local ticks=$(($2 * 24 / 5)) track="\\x00\\x90\\x3C\\x64"
    track+="\\x$(printf '%02x' $((0x80 | (ticks >> 21 & 127))))\\x$(printf '%02x' $((0x80 | (ticks >> 14 & 127))))"
    track+="\\x$(printf '%02x' $((0x80 | (ticks >> 7 & 127))))\\x$(printf '%02x' $((ticks & 127)))"
    track+="\\x80\\x3C\\x40\\x00\\xFF\\x2F\\x00"
    format0file "$1" "$track"
}

# Frames of 536 bytes (128 intensities, a note count, a tick, a tempo).
gibframes() { echo $(($1 * 1073741824 / 536)); }
