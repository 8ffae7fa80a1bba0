# Enter held over the start of playback, on a small song made here: from
# the rate screen, and closing the open and then the save dialog, each for
# 150 ms, 400 ms and 1 s; and held as the player starts (see heldenter.sh).
source "$(dirname "$0")/lib.sh"
startdisplay
source "$(dirname "$0")/heldenter.sh"
smallsong "$work/song.mid"
for hold in $heldholds; do
    heldfromrate "$work/song.mid" "$hold"
    heldfromdialogs "$work/song.mid" "$hold"
done
heldfromstart "$work/song.mid" 1
echo "heldkeys_e2e: passed"
