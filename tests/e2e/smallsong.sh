# The small song of the end-to-end tests and the Windows smoke run, written
# by the project itself. Sourced.

# Writes FILE, a format-0 MIDI file at 96 ticks per quarter note holding
# one track whose data are TRACK (printf escapes).
format0file() {
    local track=$2 length
    length=$(printf "$track" | wc -c)
    {
        printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60'
        printf 'MTrk'
        printf "\\x$(printf %02x $((length >> 24 & 255)))\\x$(printf %02x $((length >> 16 & 255)))"
        printf "\\x$(printf %02x $((length >> 8 & 255)))\\x$(printf %02x $((length & 255)))"
        printf "$track"
    } >"$1"
}

# Writes a small MIDI file: format 0, 96 ticks per quarter note, the default
# tempo, three notes one after another and a chord, ending 1.5 s in.
smallsong() {
    local track="\x00\x90\x3C\x64\x30\x80\x3C\x40\x00\x90\x40\x64\x30\x80\x40\x40"
    track+="\x00\x90\x43\x50\x00\x90\x48\x50\x00\x90\x37\x70\x81\x40\x80\x43\x40"
    track+="\x00\x80\x48\x40\x00\x80\x37\x40\x00\xFF\x2F\x00"
    format0file "$1" "$track"
}

# Writes a song of SECONDS seconds to FILE: format 0, 96 ticks per quarter
# note, the default tempo, a chord of four notes every quarter note (half a
# second), held to the next, walking over the keyboard. Long and busy
# enough for a video that is stopped while it is written, or that outgrows
# a small disk.
longsong() {
    local track="" i key k
    for ((i = 0; i < $2 * 2; i++)); do
        key=$((36 + i * 7 % 48))
        track+="\x00\x90\x$(printf %02x $key)\x64"
        for k in 4 7 12; do track+="\x00\x$(printf %02x $((key + k)))\x64"; done
        track+="\x60\x80\x$(printf %02x $key)\x40"
        for k in 4 7 12; do track+="\x00\x$(printf %02x $((key + k)))\x40"; done
    done
    format0file "$1" "$track\x00\xFF\x2F\x00"
}
