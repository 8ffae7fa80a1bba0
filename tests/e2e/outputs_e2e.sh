# kravik-render's outputs under every kind of name: a device, a terminal, a
# FIFO, -, a link to standard output when it is a pipe, a dangling link, a
# 254-byte name and a linked file each receive exactly the bytes of a plain
# export and stay the kind of file they were; MP4 to a pipe is refused. Then
# SIGHUP, SIGINT, SIGTERM and SIGQUIT halfway through a long WAV: the status
# of the signal, and neither the file nor its temporary file left.
#
# Runs as root (as CI does) in a mount namespace of its own, on a tmpfs
# mounted there: the device node, the FIFO and the links are made on it and
# vanish with it; nothing outside is touched. Needs no display.
set -euo pipefail
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"
if [ -z "${KRAVIK_OUTPUTS_NAMESPACE:-}" ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "outputs_e2e: needs root to make a device node in a mount namespace: skipped"
        exit 77
    fi
    exec env KRAVIK_OUTPUTS_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/smallsong.sh"
source "$(dirname "$0")/stoplib.sh"
work=$(mktemp -d /tmp/kravik-outputs-e2e.XXXXXX)
mount -t tmpfs -o size=1g kravik-outputs "$work"
cleanup() {
    cd /
    umount -R "$work" 2>/dev/null || umount -l "$work" 2>/dev/null || true
    rmdir "$work"
}
trap cleanup EXIT
cd "$work"

fail() {
    echo "FAIL: $*" >&2
    [ -f err ] && sed 's/^/  kravik-render: /' err >&2
    exit 1
}

# Runs the renderer; standard error goes to err.
render() { "$KRAVIK_RENDER" -q "$@" 2>err; }

smallsong small.mid
render -o plain.wav --png 30=plain.png small.mid || fail "the plain export failed"
video=false
if "$KRAVIK_RENDER" --help | grep -q -- "--video OUT"; then
    video=true
    render --video plain.mkv small.mid || fail "the plain video failed"
fi

mknod null c 1 3
mkfifo fifo
ln -s /proc/self/fd/1 tostdout
ln -s made.wav dangling
ln -s sub/deep.png danglingpicture
mkdir sub
echo "an earlier file" >linked.wav
ln -s linked.wav tolinked
long=$(printf 'n%.0s' $(seq 1 250)).wav

# A device node: written, still the same device.
render -o null small.mid || fail "the device gave status $?"
[ -c null ] && [ "$(stat -c %t:%T null)" = 1:3 ] || fail "the device is no longer the device: $(ls -l null)"

# A FIFO: its reader gets the export; it stays a FIFO.
cat fifo >fromfifo.wav &
render -o fifo small.mid || fail "the FIFO gave status $?"
wait $!
cmp fromfifo.wav plain.wav || fail "the FIFO's reader did not get the export"
cat fifo >fromfifo.png &
render --png 30=fifo small.mid || fail "a picture to the FIFO gave status $?"
wait $!
cmp fromfifo.png plain.png || fail "the FIFO's reader did not get the picture"
[ -p fifo ] || fail "the FIFO is no longer a FIFO"

# A terminal: a device whose bytes can be read back, raw. Its node is bound
# onto a file of the tmpfs.
script -qec "stty raw -echo; touch term; mount --bind \$(tty) term; '$KRAVIK_RENDER' -q -o term small.mid 2>err;
             sleep 0.3" /dev/null >fromterm.wav || fail "the terminal gave status $?"
cmp fromterm.wav plain.wav || fail "the terminal did not get the export"

# Standard output, as - and through a link to it, when it is a pipe.
render -o - small.mid | cat >fromdash.wav
cmp fromdash.wav plain.wav || fail "- did not get the export"
render --png 30=- small.mid | cat >fromdash.png
cmp fromdash.png plain.png || fail "--png 30=- did not get the picture"
render -o tostdout small.mid | cat >fromlink.wav
cmp fromlink.wav plain.wav || fail "the link to standard output did not get the export"
[ -L tostdout ] || fail "the link to standard output was replaced"

# A dangling link: the file it names is made; the link stays.
render -o dangling --png 30=danglingpicture small.mid || fail "the dangling links gave status $?"
cmp made.wav plain.wav || fail "the file the dangling link names does not hold the export"
cmp sub/deep.png plain.png || fail "the file the dangling link names does not hold the picture"
[ -L dangling ] && [ -L danglingpicture ] || fail "a dangling link was replaced"

# A linked file is replaced; the link stays.
render -o tolinked small.mid || fail "the linked file gave status $?"
cmp linked.wav plain.wav || fail "the linked file does not hold the export"
[ -L tolinked ] || fail "the link was replaced"

# The longest names but one.
[ ${#long} = 254 ] || fail "the long name is ${#long} bytes"
render -o "$long" small.mid || fail "the 254-byte name gave status $?"
cmp "$long" plain.wav || fail "the 254-byte name does not hold the export"

if $video; then
    # Matroska written in order: the same bytes to -, to a FIFO, through
    # the link to standard output, and to a device.
    render --video - small.mid | cat >dash.mkv
    [ -s dash.mkv ] || fail "--video - wrote nothing"
    cat fifo >fromfifo.mkv &
    render --video fifo small.mid || fail "the video to the FIFO gave status $?"
    wait $!
    cmp fromfifo.mkv dash.mkv || fail "the FIFO's reader did not get the video of --video -"
    render --video tostdout small.mid | cat >fromlink.mkv
    cmp fromlink.mkv dash.mkv || fail "the link to standard output did not get the video of --video -"
    render --video null small.mid || fail "the video to the device gave status $?"
    [ -c null ] && [ -p fifo ] && [ -L tostdout ] || fail "a video replaced what it was written to"
    # MP4 goes back to finish its file: refused for a pipe.
    mkfifo fifo.mp4
    status=0
    render --video fifo.mp4 small.mid || status=$?
    [ "$status" = 2 ] || fail "MP4 to a FIFO gave status $status"
    grep -q "write Matroska to it instead (a name ending in .mkv, or - for standard output)" err ||
        fail "MP4 to a FIFO: $(cat err)"
    [ -p fifo.mp4 ] || fail "the refused FIFO is no longer a FIFO"
    rm fifo.mp4 dash.mkv fromfifo.mkv fromlink.mkv plain.mkv
fi

left=$(ls -A | grep -v -x -e small.mid -e plain.wav -e plain.png -e null -e fifo -e tostdout -e dangling \
    -e danglingpicture -e sub -e linked.wav -e tolinked -e "$long" -e made.wav -e term -e err \
    -e fromfifo.wav -e fromfifo.png -e fromterm.wav -e fromdash.wav -e fromdash.png -e fromlink.wav || true)
[ -z "$left" ] || fail "files left behind: $left"
[ "$(ls sub)" = deep.png ] || fail "files left in sub: $(ls sub)"

# Stop signals halfway through a long WAV (40 minutes, 230 MB): the signal
# arrives once half the file is written.
format0file long.mid "\x00\x90\x3C\x64\xAA\x98\x00\x80\x3C\x40\x00\xFF\x2F\x00"
total=$((44 + 2 * $("$KRAVIK_RENDER" -q --json long.mid | sed 's/.*"samples":\([0-9]*\).*/\1/')))
ulimit -c 0
for signal in HUP INT TERM QUIT; do
    stopat "$signal" $((total / 2)) "$KRAVIK_RENDER" -q -o long.wav long.mid 2>err
    [ -n "$stopsize" ] || fail "SIG$signal: the WAV was not being written"
    [ "$stopsize" != complete ] || fail "SIG$signal: the WAV was complete before the signal"
    expected=$((128 + $(kill -l "$signal")))
    [ "$stopstatus" = "$expected" ] || fail "SIG$signal at $stopsize of $total bytes: status $stopstatus, not $expected"
    [ ! -e long.wav ] || fail "SIG$signal: the WAV was completed"
    [ -z "$(compgen -G "kravik-*.part" || true)" ] || fail "SIG$signal: the temporary file was left"
    echo "SIG$signal at $stopsize of $total bytes: status $stopstatus, nothing left"
done
echo "outputs_e2e: passed"
