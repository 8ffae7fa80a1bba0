# kravik-render within memory limits a user sets: --memory just above and
# just below a song's need (the need as the refusal states it, rounded up
# to a hundredth of its unit) gives status 0 and status 5; an address space
# limit (prlimit --as) refuses with status 5 and a message naming it, and
# never ends the program by a signal; threads asked for beyond what the
# address space holds run as fewer. A bad --memory is status 2.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/smallsong.sh"
source "$(dirname "$0")/memorylib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names kravik-render}"

chords="${SHARED_MIDI:-}/chords_24827.mid"
[ -f "$chords" ] || { echo "memory_e2e: skipped: $chords is missing" >&2; exit 77; }
onenote "$work/note3g.mid" "$(gibframes 3)"

# Runs kravik-render on a file with the options before it; sets status
# and leaves its messages in $work/err.
render() {
    local file=$1
    shift
    status=0
    "$@" "$KRAVIK_RENDER" -q --json "${extra[@]}" "$file" >"$work/out" 2>"$work/err" || status=$?
}
# The least --memory, in KiB, under which FILE reads: found by halving
# between 1 MiB (refused) and 8 GiB (read).
needof() {
    local lo=1024 hi=8388608 mid
    while [ $((hi - lo)) -gt 1 ]; do
        mid=$(((lo + hi) / 2))
        extra=(--memory "${mid}K")
        render "$1"
        case $status in
        0) hi=$mid ;;
        5) lo=$mid ;;
        *) fail "$1 under --memory ${mid}K: status $status" ;;
        esac
    done
    echo "$hi"
}

for file in "$chords" "$work/note3g.mid"; do
    need=$(needof "$file")
    extra=(--memory "${need}K")
    render "$file"
    [ "$status" = 0 ] || fail "$file under --memory ${need}K: status $status"
    extra=(--memory "$((need - 1))K")
    render "$file"
    [ "$status" = 5 ] || fail "$file under --memory $((need - 1))K: status $status"
    grep -q "^kravik-render: $file: the song is too long to load: .* frames would need .* that --memory allows$" \
        "$work/err" || fail "the refusal under --memory: $(cat "$work/err")"
    echo "$(basename "$file"): exit 0 under --memory ${need}K, exit 5 under $((need - 1))K: $(cat "$work/err")"
done

# An address space of 1 GiB: the 3 GiB song is refused by the rule, naming
# the limit, however many threads run.
for cores in 0 0-3 "$(taskset -pc $$ | sed 's/.*: //')"; do
    extra=()
    render "$work/note3g.mid" prlimit --as=1073741824 taskset -c "$cores"
    [ "$status" = 5 ] || fail "the 3 GiB song in 1 GiB of address space on cores $cores: status $status"
    grep -q "more than the .* of address space left within the process's limit of 1 GiB$" "$work/err" ||
        fail "the refusal under prlimit --as: $(cat "$work/err")"
done

# Sixteen threads asked for in an address space their stacks alone would
# fill (8 MiB each): the reader runs on fewer, and a song that one thread
# reads in it is read, in good time.
smallsong "$work/small.mid"
extra=(--threads 16)
render "$work/small.mid" timeout 60 prlimit --as=104857600
[ "$status" = 0 ] || fail "the small song with 16 threads in 100 MiB of address space: status $status $(cat "$work/err")"

for bad in 512 2X 1.5 -1G 0.1M 1..5G 2GB5 "" 99999999999T; do
    extra=(--memory "$bad")
    render "$chords"
    [ "$status" = 2 ] || fail "--memory '$bad': status $status"
    grep -q "^kravik-render: --memory '$bad' refused: it must be a size" "$work/err" || fail "--memory '$bad': $(cat "$work/err")"
done
echo "memory_e2e: passed"
