#!/usr/bin/env bash
# Wall time of `kravik-render --soundfont FONT -o` beside FluidSynth's own
# renderer (`fluidsynth -ni -F OUT -r 48000 -R 0 -C 0 FONT`) writing the
# same song with the same font, side by side in one hyperfine run, on two
# sets of processors (taskset): by default 2 (8,9) and 7 (8-14). Then the
# real-time factor of each and how far the two renders lie apart
# (tests/e2e/fontcompare: the best alignment of the loudness envelopes over
# the whole song, and per 30-second stretch, which shows FluidSynth's
# player drifting from the song's clock on songs with many tempo changes).
#
#   bench/soundfont_compare.sh [SONG.mid [FONT.sf2]]
#
# The song defaults to fur_elise of the shared MIDI folder, the font to
# TimGM6mb. KRAVIK_RUNS sets the runs (default 10); KRAVIK_CPUS the
# processor lists, separated by spaces (default "8,9 8-14"). Installs what
# it needs first; the audio goes to a temporary folder removed at the end.
set -euo pipefail
source "$(dirname "$0")/../scripts/setup.sh"

ensurepackages "${buildpackages[@]}" "${fontpackages[@]}" hyperfine python3 util-linux

shared="${KRAVIK_SHARED_DIR:-$repo/../shared}/midi"
song=${1:-$shared/fur_elise.mid}
font=${2:-/usr/share/sounds/sf2/TimGM6mb.sf2}
[ -r "$song" ] || { echo "$0: cannot read $song" >&2; exit 2; }
[ -r "$font" ] || { echo "$0: cannot read $font" >&2; exit 2; }
runs=${KRAVIK_RUNS:-10}
read -r -a cpusets <<<"${KRAVIK_CPUS:-8,9 8-14}"

build="$repo/build/bench-render"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKRAVIK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kravik-render >&2
render="$build/kravik-render"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
c++ -O2 -std=c++20 "$repo/tests/e2e/fontcompare.cpp" -o "$out/fontcompare"

for cpus in "${cpusets[@]}"; do
    echo "== $(basename "$song") with $(basename "$font") on processors $cpus" >&2
    hyperfine --style basic --runs "$runs" --warmup 1 --export-json "$out/$cpus.json" \
        -n kravik-render "taskset -c $cpus '$render' -q --soundfont '$font' -o '$out/kravik.wav' '$song'" \
        -n fluidsynth "taskset -c $cpus fluidsynth -ni -q -F '$out/fluidsynth.wav' -r 48000 -R 0 -C 0 '$font' '$song'" >&2
done
"$render" -q --json --soundfont "$font" -o "$out/kravik.wav" "$song" >"$out/song.json"
fluidsynth -ni -q -F "$out/fluidsynth.wav" -r 48000 -R 0 -C 0 "$font" "$song" >/dev/null 2>&1
"$out/fontcompare" "$out/kravik.wav" "$out/fluidsynth.wav" 30 >"$out/compare.txt" || true

python3 - "$out" "$song" "${cpusets[@]}" <<'PY'
import json, os, sys
out, song, cpusets = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(os.path.join(out, "song.json")) as f:
    info = json.load(f)
seconds = info["samples"] / 48000
print("song %s: %d notes, %d:%02d of sound" % (os.path.basename(song), info["notes"], seconds // 60, seconds % 60))
print("| processors | kravik-render | x real time | fluidsynth -F | x real time | fluidsynth / kravik-render |")
print("|---|---:|---:|---:|---:|---:|")
for cpus in cpusets:
    with open(os.path.join(out, cpus + ".json")) as f:
        r = {x["command"]: x for x in json.load(f)["results"]}
    ours, theirs = r["kravik-render"], r["fluidsynth"]
    count = sum(len(range(int(a), int(b) + 1)) if "-" in p else 1
                for p in cpus.split(",") for a, b in [p.split("-") if "-" in p else (p, p)])
    print("| %d (%s) | %.3f s ± %.3f | %.0f | %.3f s ± %.3f | %.0f | %.2f |" % (
        count, cpus, ours["mean"], ours["stddev"] or 0, seconds / ours["mean"],
        theirs["mean"], theirs["stddev"] or 0, seconds / theirs["mean"], theirs["mean"] / ours["mean"]))
print()
print("loudness envelopes, ours against fluidsynth's (lag: theirs later when positive):")
print(open(os.path.join(out, "compare.txt")).read().rstrip())
PY
