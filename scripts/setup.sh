# Shared by scripts/run and scripts/test: installs missing Debian packages
# and knows where the repository is. Sourced, not run.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs those of the named Debian packages that are not installed yet,
# as root or through sudo. Does nothing when all are there.
ensurepackages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600 update >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
}

# What building the player needs; FluidSynth's library for kravik-render
# --soundfont (without it the renderer is built without --soundfont).
buildpackages=(build-essential cmake pkg-config libsdl2-dev libx11-dev libpng-dev zlib1g-dev
               xfonts-terminus xfonts-base libfluidsynth-dev)
# What the SoundFont tests and benchmark need beside it: FluidSynth's own
# renderer, to compare with, and the two General MIDI fonts.
fontpackages=(fluidsynth fluid-soundfont-gm timgm6mb-soundfont)
# FFmpeg's libraries, for kravik-render --video (the player does not use
# them; without them the renderer is built without --video).
videopackages=(libavformat-dev libavcodec-dev libavutil-dev libswscale-dev)
