#!/usr/bin/env bash
# The default video of kravik-render (MP4: H.264 and AAC, 60 frames per
# second, zoom 2: 1280x960) on a short, a dense and a long song: wall time
# and real-time factor; and, on each song whose raw frames fit the limit
# below, kravik-render against FFmpeg's command-line encoder encoding the
# same raw frames and sound with the same settings, the two commands side by
# side in one hyperfine run (FFmpeg's frames are written beforehand and not
# timed; they are read from the page cache).
#
#   bench/video_compare.sh [SHORT.mid DENSE.mid LONG.mid]
#
# Without arguments the songs are three files of the shared MIDI folder
# beside the repository. KRAVIK_RUNS sets the runs per command (default 5,
# 3 and 2); KRAVIK_RAW_LIMIT the largest raw frame file in GB (default 8:
# about 4000 frames at 1280x960). Installs what it needs first; everything
# written goes to a temporary folder that is removed at the end.
set -euo pipefail
source "$(dirname "$0")/../scripts/setup.sh"

ensurepackages "${buildpackages[@]}" "${videopackages[@]}" libbenchmark-dev hyperfine ffmpeg python3

shared="${KRAVIK_SHARED_DIR:-$repo/../shared}/midi"
if [ $# -eq 3 ]; then
    songs=("$1" "$2" "$3")
elif [ $# -eq 0 ]; then
    songs=("$shared/bach_fmt0.mid" "$shared/openmsx_rolling.mid" "$shared/freedoom_romer2.mid")
else
    echo "usage: $0 [SHORT.mid DENSE.mid LONG.mid]" >&2
    exit 2
fi
labels=(short dense long)
defaultruns=(5 3 2)
limit=$((${KRAVIK_RAW_LIMIT:-8} * 1000000000))
fps=60
zoom=2
for song in "${songs[@]}"; do
    [ -r "$song" ] || { echo "$0: cannot read $song" >&2; exit 2; }
done

build="$repo/build/bench-video"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKRAVIK_TESTS=OFF -DKRAVIK_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target kravik-render videoframes >&2
render="$build/kravik-render"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# FFmpeg with kravik-render's settings (render/video.cpp).
ffmpegcommand() {
    echo "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -video_size $((640 * zoom))x$((480 * zoom)) \
-framerate $fps -i '$out/frames.yuv' -f s16le -ar 48000 -ac 1 -i '$out/sound.s16' -map 0:v -map 1:a \
-c:v libx264 -preset ultrafast -crf 18 -color_primaries bt709 -color_trc bt709 -colorspace bt709 \
-color_range tv -chroma_sample_location center -c:a aac -b:a 192k -movflags +faststart '$out/ffmpeg.mp4'"
}

for i in 0 1 2; do
    song="${songs[$i]}"
    runs="${KRAVIK_RUNS:-${defaultruns[$i]}}"
    "$render" -q --json -r "$fps" "$song" >"$out/${labels[$i]}.song.json"
    frames=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['frames'] + 1 + $fps)" \
        "$out/${labels[$i]}.song.json")
    rawbytes=$((frames * 640 * zoom * 480 * zoom * 3 / 2))
    echo "== ${labels[$i]}: $(basename "$song"), $frames frames" >&2
    commands=(-n kravik-render "'$render' -q --video '$out/kravik.mp4' '$song'")
    if [ "$rawbytes" -le "$limit" ]; then
        "$build/videoframes" "$song" "$fps" "$zoom" "$out/frames.yuv" "$out/sound.s16"
        commands+=(-n ffmpeg "$(ffmpegcommand)")
    else
        echo "   raw frames would take $((rawbytes / 1000000000)) GB: kravik-render alone" >&2
    fi
    hyperfine --style basic --runs "$runs" --warmup 0 --export-json "$out/${labels[$i]}.json" "${commands[@]}" >&2
    rm -f "$out"/*.mp4 "$out/frames.yuv" "$out/sound.s16"
done

python3 - "$out" "$fps" "${labels[@]}" <<'PYTHON'
import json, os, sys
out, fps, labels = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
print("| song | length | frames | kravik-render | real-time factor | ffmpeg (raw frames) | kravik-render / ffmpeg |")
print("|---|---:|---:|---:|---:|---:|---:|")
for label in labels:
    with open(os.path.join(out, label + ".json")) as f:
        results = {r["command"]: r for r in json.load(f)["results"]}
    with open(os.path.join(out, label + ".song.json")) as f:
        song = json.load(f)
    frames = song["frames"] + 1 + fps
    seconds = frames / fps
    ours = results["kravik-render"]
    cell = lambda r: "%.2f s ± %.2f" % (r["mean"], r["stddev"] or 0.0)
    other = results.get("ffmpeg")
    print("| %s %s | %d:%02d | %d | %s | %.2fx | %s | %s |" % (
        label, os.path.basename(song["file"]), seconds // 60, seconds % 60, frames, cell(ours),
        seconds / ours["mean"], cell(other) if other else "-",
        "%.3f" % (ours["mean"] / other["mean"]) if other else "-"))
PYTHON
