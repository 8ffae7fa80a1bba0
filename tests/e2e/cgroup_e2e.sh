# kravik-render in a real memory control group, as in a container: a song
# of 7 hours of long chords (about 780 MB of frames) and single notes held
# for 3 GiB and 12 GiB of frames, under limits of 256 MB, 512 MB, 768 MB
# and 2 GB, and 2 GB with an address space limit of 2 GB beside it. Every
# run ends with status 0, or status 5 and a message naming the limit:
# never killed (137), never aborted (134). Needs root and a memory
# controller it may make a group in (version 2, or version 1); says why
# and skips otherwise.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/smallsong.sh"
source "$(dirname "$0")/memorylib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names kravik-render}"
: "${BLACKMIDI:?BLACKMIDI names kravik-blackmidi}"

skip() {
    echo "cgroup_e2e: skipped: $*" >&2
    exit 77
}
[ "$(id -u)" = 0 ] || skip "making a control group needs root"
# The group the test runs in, and where its memory controller is mounted.
group=""
if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw memory /sys/fs/cgroup/cgroup.controllers; then
    version=2
    # A group with processes of its own hands no controller down (version
    # 2 keeps processes in leaves): below the root of the hierarchy, which
    # may, where it does.
    if grep -qw memory /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
        parent=/sys/fs/cgroup
    else
        parent=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)
    fi
    limitfile=memory.max
elif [ -d /sys/fs/cgroup/memory ]; then
    version=1
    parent=/sys/fs/cgroup/memory$(sed -n 's/^[0-9]*:\([^:]*,\)\{0,1\}memory\(,[^:]*\)\{0,1\}://p' /proc/self/cgroup)
    limitfile=memory.limit_in_bytes
else
    skip "no memory controller under /sys/fs/cgroup"
fi
group="$parent/kravik-e2e-$$"
mkdir "$group" 2>/dev/null || skip "cannot make a group in $parent (version $version)"
removegroup() {
    [ -n "$group" ] && [ -d "$group" ] && rmdir "$group" 2>/dev/null || true
    cleanup
}
trap removegroup EXIT
if [ "$version" = 2 ] && ! grep -qw memory "$group/cgroup.controllers" 2>/dev/null; then
    skip "the memory controller is not enabled for groups below $parent"
fi
echo "memory control group version $version: $group"

"$BLACKMIDI" --notes 100000 --tracks 4 --chord 8 --seconds 25200 --tempos 1 --hold 20:60 "$work/chords7h.mid" >/dev/null
onenote "$work/note3g.mid" "$(gibframes 3)"
onenote "$work/note12g.mid" "$(gibframes 12)"

# Runs kravik-render on FILE in the group under a limit of LIMIT bytes,
# with the command before it (prlimit); sets status.
ingroup() {
    local limit=$1 file=$2
    shift 2
    echo "$limit" >"$group/$limitfile"
    status=0
    # The subshell moves itself into the group and becomes the program.
    (echo "$BASHPID" >"$group/cgroup.procs" && exec "$@" "$KRAVIK_RENDER" -q --json "$file") \
        >"$work/out" 2>"$work/err" || status=$?
}

mb=1000000
table=""
for file in chords7h note3g note12g; do
    for limit in 256 512 768 2000 2000as; do
        bytes=$((${limit%as} * mb))
        if [ "$limit" = 2000as ]; then
            ingroup "$bytes" "$work/$file.mid" prlimit --as="$bytes"
            named="(container's memory limit of|address space left within the process's limit of) 1.86 GiB"
        else
            ingroup "$bytes" "$work/$file.mid"
            case $limit in
            256) shown="244.14 MiB" ;;
            512) shown="488.28 MiB" ;;
            768) shown="732.42 MiB" ;;
            *) shown="1.86 GiB" ;;
            esac
            named="left within the container's memory limit of $shown"
        fi
        case "$status" in
        0) ;;
        5)
            [ "$(wc -l <"$work/err")" = 1 ] || fail "$file at $limit MB: not one line: $(cat "$work/err")"
            grep -Eq "^kravik-render: $work/$file.mid: the song is too long to load: .* $named$" "$work/err" ||
                fail "$file at $limit MB: the limit is not named ($named): $(cat "$work/err")"
            ;;
        *) fail "$file at $limit MB: status $status: $(cat "$work/err")" ;;
        esac
        table+="$file $limit: $status"$'\n'
    done
done
printf '%s' "$table"
# What must read, and what cannot fit.
expect() { grep -qx "$1: $2" <<<"$table" || fail "$1: not status $2"; }
expect "chords7h 2000" 0
expect "chords7h 2000as" 0
for limit in 256 512; do expect "chords7h $limit" 5; done
for limit in 256 512 768 2000 2000as; do
    expect "note3g $limit" 5
    expect "note12g $limit" 5
done
echo "cgroup_e2e: passed"
