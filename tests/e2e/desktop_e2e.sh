# The desktop entry opens a MIDI file as a file manager does: `gio launch`
# runs its Exec line ("kravik %f") with a file whose path has spaces,
# Cyrillic names and more than 255 bytes, and the player shows that song's
# paused playback view, as the renderer draws it from the same path.
source "$(dirname "$0")/lib.sh"
: "${KRAVIK_RENDER:?KRAVIK_RENDER names the offline renderer}"
: "${DESKTOPENTRY:?DESKTOPENTRY names the desktop entry}"

# Two folders of 60 Cyrillic letters (120 bytes) each under one with spaces.
long=$(printf 'ж%.0s' $(seq 1 60))
folder="$work/папка с пробелами/$long/$long"
song="$folder/песня №1 (копия).mid"
mkdir -p "$folder"
smallsong "$song"
bytes=$(printf '%s' "$song" | wc -c)
[ "$bytes" -gt 255 ] || fail "the test path is only $bytes bytes long"

# The player the entry runs is "kravik" on the PATH.
mkdir -p "$work/bin"
ln -s "$KRAVIK" "$work/bin/kravik"
startdisplay
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/capture.raw" PATH="$work/bin:$PATH" \
    gio launch "$DESKTOPENTRY" "$song" >"$work/out" 2>"$work/err" || fail "gio launch failed: $(cat "$work/err")"
for i in $(seq 1 200); do
    win=$(xdotool search --name '^Kravik 1\.02\.1 \(RUSSIAN\)$' 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.05
done
[ -n "$win" ] || fail "no window appeared"
# Not a child of this shell: followed by its process id alone.
kpid=$(xdotool getwindowpid "$win")

presskey Return
"$KRAVIK_RENDER" -q --paused --png=-60="$work/start.png" "$song"
waitpicture "$work/start.png" "$meterrows"

"$XCLOSE" "$win"
for i in $(seq 1 200); do
    kill -0 "$kpid" 2>/dev/null || break
    sleep 0.05
done
kill -0 "$kpid" 2>/dev/null && fail "the player did not end"
kpid=""
echo "desktop_e2e: passed"
