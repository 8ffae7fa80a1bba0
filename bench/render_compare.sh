#!/usr/bin/env bash
# Wall time of `kravik-render --wav` beside FluidSynth and TiMidity++ writing
# the same songs as 48 kHz WAV files: one hyperfine run per song with the
# three commands side by side, then a table of the mean times and of each
# synthesiser's time over ours.
#
#   bench/render_compare.sh [SHORT.mid LONG.mid DENSE.mid]
#
# Without arguments the songs are three files of the shared MIDI folder
# beside the repository: a short one, the longest and the densest. The
# number of runs per song is set by KRAVIK_RUNS (default 10 for the short
# song, 5 for the dense one and 3 for the long one, whose reference runs
# take minutes). Installs what it needs first. The audio goes to a
# temporary folder that is removed at the end.
set -euo pipefail
source "$(dirname "$0")/../scripts/setup.sh"

ensurepackages "${buildpackages[@]}" hyperfine fluidsynth fluid-soundfont-gm timidity python3

shared="${KRAVIK_SHARED_DIR:-$repo/../shared}/midi"
if [ $# -eq 3 ]; then
    songs=("$1" "$2" "$3")
elif [ $# -eq 0 ]; then
    songs=("$shared/bach_fmt0.mid" "$shared/chords_24827.mid" "$shared/openmsx_rolling.mid")
else
    echo "usage: $0 [SHORT.mid LONG.mid DENSE.mid]" >&2
    exit 2
fi
labels=(short long dense)
defaultruns=(10 3 5)
warmups=(1 0 1)
for song in "${songs[@]}"; do
    [ -r "$song" ] || { echo "$0: cannot read $song" >&2; exit 2; }
done

soundfont=/usr/share/sounds/sf2/FluidR3_GM.sf2
build="$repo/build/bench-render"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKRAVIK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kravik-render >&2
render="$build/kravik-render"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for i in 0 1 2; do
    song="${songs[$i]}"
    runs="${KRAVIK_RUNS:-${defaultruns[$i]}}"
    echo "== ${labels[$i]}: $(basename "$song")" >&2
    hyperfine --style basic --runs "$runs" --warmup "${warmups[$i]}" \
        --export-json "$out/${labels[$i]}.json" \
        -n kravik-render "'$render' -q --wav '$out/kravik.wav' '$song'" \
        -n fluidsynth "fluidsynth -ni -F '$out/fluidsynth.wav' -r 48000 '$soundfont' '$song'" \
        -n timidity "timidity -Ow -s 48000 -o '$out/timidity.wav' '$song'" >&2
    "$render" -q --json "$song" >"$out/${labels[$i]}.song.json"
    rm -f "$out"/*.wav
done

python3 - "$out" "${labels[@]}" <<'EOF'
import json, os, sys
out, labels = sys.argv[1], sys.argv[2:]
print("| song | length | kravik-render | FluidSynth | TiMidity++ | FluidSynth / kravik-render | TiMidity++ / kravik-render |")
print("|---|---:|---:|---:|---:|---:|---:|")
for label in labels:
    with open(os.path.join(out, label + ".json")) as f:
        results = {r["command"]: r for r in json.load(f)["results"]}
    with open(os.path.join(out, label + ".song.json")) as f:
        song = json.load(f)
    seconds = song["frames"] / song["fps"]
    ours = results["kravik-render"]["mean"]
    def cell(name):
        r = results[name]
        return "%.3f s ± %.3f" % (r["mean"], r["stddev"] or 0.0)
    print("| %s %s | %d:%02d | %s | %s | %s | %.1f | %.1f |" % (
        label, os.path.basename(song["file"]), seconds // 60, seconds % 60,
        cell("kravik-render"), cell("fluidsynth"), cell("timidity"),
        results["fluidsynth"]["mean"] / ours, results["timidity"]["mean"] / ours))
EOF
