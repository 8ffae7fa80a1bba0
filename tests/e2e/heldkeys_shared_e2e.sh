# Enter held on the rate screen for 150 ms, 400 ms and 1 s, on shared songs
# that load in less time than that (see heldenter.sh).
source "$(dirname "$0")/lib.sh"
songs=()
for name in fur_elise bach_fmt0 canon; do songs+=("${SHARED_MIDI:-}/$name.mid"); done
for song in "${songs[@]}"; do
    if [ ! -f "$song" ]; then
        # 77: skipped, for CTest's SKIP_RETURN_CODE.
        echo "heldkeys_shared_e2e: skipped, no shared MIDI file at $song"
        exit 77
    fi
done
startdisplay
source "$(dirname "$0")/heldenter.sh"
for song in "${songs[@]}"; do
    for hold in $heldholds; do heldfromrate "$song" "$hold"; done
done
echo "heldkeys_shared_e2e: passed"
