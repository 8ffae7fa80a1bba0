#!/usr/bin/env bash
# The MIDI reader against an earlier build (by default 3469ae0, the last
# single-threaded one): `kravik-render -q --json FILE` of the two builds in
# turn (new, old, new, old, ...), pinned with taskset to 1, 2, 4, 8 and all
# cores, on black MIDI of 100 M notes in 1, 16 and 256 tracks, a small
# black MIDI file and chords_24827.mid (2 h 45 min of long held notes);
# then both builds writing that song's WAV on all cores.
#
#   bench/reader_compare.sh [options]
#
#     --new BIN        the new kravik-render (default: this checkout's, built
#                      in build/bench-reader)
#     --old BIN|REV    the old one: a built kravik-render, or a commit built in
#                      a worktree of its own, build/bench-old/src, once
#                      (default 3469ae0)
#     --blackmidi BIN  the generator (default: this checkout's, built in
#                      build/bench-reader when a file has to be generated)
#     --cache DIR      the generated files (default build/bench-files); a file
#                      already there is used as it is, unless it was
#                      generated here with other options
#     --shared DIR     the shared folder, holding midi/chords_24827.mid
#                      (default $KRAVIK_SHARED_DIR, or ../shared beside the
#                      repository)
#     --files LIST     comma-separated, of t1, t16, t256, small, chords and
#                      paths of other MIDI files (default all five)
#     --cores LIST     comma-separated core counts, "all" for every core
#                      (default 1,2,4,8,all; counts above nproc are left out)
#     --runs N         runs of each build per file and core count (default 3)
#     --quick          all cores and one core, one run each
#     --no-wav         leave out the WAV export (left out as well when chords
#                      is not among the files)
#
# Prints the machine, each file's figures and a Markdown table, one row a
# file and core count: the shortest wall time (process start to exit,
# taskset and /usr/bin/time included, about a millisecond), the shortest
# reading time (the JSON's readseconds) and the largest resident size of
# each build, with the ratios new / old. Each file is read once untimed
# first (its figures, and the page cache). The JSON's notes, frames,
# totalticks, maxsong and peak must be those of that first read in every
# run of both builds, and the two WAV files the same bytes: otherwise a
# MISMATCH line, as a failed run a FAILED line, and the exit status is 1.
#
# taskset narrows the cores a run may use; kravik-render starts as many
# threads as the affinity leaves it (3469ae0 runs on one).
#
# Builds are Release without the unit tests and without FFmpeg's and
# FluidSynth's libraries: FFmpeg's shared libraries alone add about 24 MiB
# of resident memory and some 40 ms to the start of the process (a given
# binary that links them is pointed out). At most six
# compile jobs (KRAVIK_JOBS sets them). The WAV files go to a temporary
# folder in build/, removed at the end.
set -euo pipefail
source "$(dirname "$0")/../scripts/setup.sh"

usage() {
    sed -n "/^#   bench/,/^#                      is not among/p" "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

newbin=
old=3469ae0
blackmidi=
cache="$repo/build/bench-files"
shared="${KRAVIK_SHARED_DIR:-$repo/../shared}"
files=t1,t16,t256,small,chords
cores=1,2,4,8,all
runs=3
wav=1
while [ $# -gt 0 ]; do
    case "$1" in
        --new) newbin=$2; shift 2 ;;
        --old) old=$2; shift 2 ;;
        --blackmidi) blackmidi=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        --shared) shared=$2; shift 2 ;;
        --files) files=$2; shift 2 ;;
        --cores) cores=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --quick) cores=all,1; runs=1; shift ;;
        --no-wav) wav=0; shift ;;
        -h | --help) usage ;;
        *) echo "$0: unknown option $1" >&2; usage ;;
    esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "$0: --runs takes a positive count" >&2; exit 2; }

ensurepackages python3 time util-linux
jobs=${KRAVIK_JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}

# The files by name: the generator's options, or a path.
declare -A shapes=(
    [t1]="--notes 100000000 --chord 48 --seconds 180 --tracks 1"
    [t16]="--notes 100000000 --chord 48 --seconds 180 --tracks 16"
    [t256]="--notes 100000000 --chord 48 --seconds 180 --tracks 256"
    [small]="--notes 230000 --chord 48 --seconds 60 --tracks 16 --plain"
)
if [ -r "$shared/midi/chords_24827.mid" ]; then
    chords="$shared/midi/chords_24827.mid"
else
    chords="$shared/chords_24827.mid"
fi
labels=() paths=() togenerate=()
IFS=, read -ra wanted <<<"$files"
for name in "${wanted[@]}"; do
    if [ -n "${shapes[$name]:-}" ]; then
        labels+=("$name")
        paths+=("$cache/$name.mid")
        # A file generated here carries its options beside it; one from
        # elsewhere is taken as it is.
        if [ ! -s "$cache/$name.mid" ] ||
            { [ -e "$cache/$name.options" ] && [ "$(cat "$cache/$name.options")" != "${shapes[$name]}" ]; }; then
            togenerate+=("$name")
        fi
    elif [ "$name" = chords ]; then
        labels+=(chords)
        paths+=("$chords")
    elif [ -r "$name" ]; then
        labels+=("$(basename "$name" .mid)")
        paths+=("$name")
    else
        echo "$0: no file $name (t1, t16, t256, small, chords or a path)" >&2
        exit 2
    fi
done
for path in "${paths[@]}"; do
    case " ${togenerate[*]} " in *" $(basename "$path" .mid) "*) continue ;; esac
    [ -r "$path" ] || { echo "$0: cannot read $path" >&2; exit 2; }
done

# The allowed CPUs, in order; a run on n cores takes the first n.
cpulist=()
IFS=, read -ra ranges <<<"$(taskset -pc $$ | sed 's/.*: *//')"
for range in "${ranges[@]}"; do
    from=${range%-*} to=${range#*-}
    for ((c = from; c <= to; ++c)); do cpulist+=("$c"); done
done
machinecores=$(nproc --all)
allcores=${#cpulist[@]}
counts=()
IFS=, read -ra wantedcores <<<"$cores"
for n in "${wantedcores[@]}"; do
    [ "$n" = all ] && n=$allcores
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "$0: --cores takes counts and all" >&2; exit 2; }
    [ "$n" -le "$allcores" ] || { echo "skipping $n cores: there are $allcores" >&2; continue; }
    case " ${counts[*]} " in *" $n "*) ;; *) counts+=("$n") ;; esac
done
[ ${#counts[@]} -gt 0 ] || { echo "$0: no core count to run" >&2; exit 2; }
cpusof() {
    local IFS=,
    echo "${cpulist[*]:0:$1}"
}

# The builds.
rev=
if [ ! -f "$old" ]; then
    rev=$(git -C "$repo" rev-parse --verify --quiet "$old^{commit}") ||
        { echo "$0: --old $old is neither a program nor a commit" >&2; exit 2; }
fi
newbuild="$repo/build/bench-reader"
configurenew() {
    ensurepackages "${buildpackages[@]}" libbenchmark-dev
    cmake -S "$repo" -B "$newbuild" -DCMAKE_BUILD_TYPE=Release -DKRAVIK_TESTS=OFF -DKRAVIK_BENCH=ON \
        -DKRAVIK_VIDEO=OFF -DKRAVIK_SOUNDFONT=OFF >&2
}
newtargets=()
[ -n "$newbin" ] || newtargets+=(kravik-render)
[ -n "$blackmidi" ] || [ ${#togenerate[@]} -eq 0 ] || newtargets+=(kravik-blackmidi)
if [ ${#newtargets[@]} -gt 0 ]; then
    echo "== building ${newtargets[*]} of $repo" >&2
    configurenew
    cmake --build "$newbuild" -j"$jobs" --target "${newtargets[@]}" >&2
fi
newbin=${newbin:-$newbuild/kravik-render}
blackmidi=${blackmidi:-$newbuild/kravik-blackmidi}
newwhat="$newbin"
[ "$newbin" != "$newbuild/kravik-render" ] ||
    newwhat="$newbin (this checkout, $(git -C "$repo" describe --always --dirty))"

if [ -f "$old" ]; then
    oldbin=$old
    oldwhat=$old
else
    oldsrc="$repo/build/bench-old/src" oldbuild="$repo/build/bench-old/build"
    if [ ! -e "$oldsrc/.git" ]; then
        git -C "$repo" worktree add --detach "$oldsrc" "$rev" >&2
    elif [ "$(git -C "$oldsrc" rev-parse HEAD)" != "$rev" ]; then
        git -C "$oldsrc" checkout --quiet --detach "$rev"
    fi
    echo "== building kravik-render of $old in $oldsrc" >&2
    ensurepackages "${buildpackages[@]}"
    cmake --no-warn-unused-cli -S "$oldsrc" -B "$oldbuild" -DCMAKE_BUILD_TYPE=Release -DKRAVIK_TESTS=OFF \
        -DKRAVIK_VIDEO=OFF >&2
    cmake --build "$oldbuild" -j"$jobs" --target kravik-render >&2
    oldbin="$oldbuild/kravik-render"
    oldwhat="$oldbin ($(git -C "$repo" log -1 --format='%h %s' "$rev"))"
fi
for bin in "$newbin" "$oldbin"; do
    [ -x "$bin" ] || { echo "$0: $bin is not a program" >&2; exit 2; }
done

# The files.
mkdir -p "$cache"
for name in "${togenerate[@]}"; do
    echo "== generating $cache/$name.mid: kravik-blackmidi ${shapes[$name]}" >&2
    rm -f "$cache/$name.options"
    # shellcheck disable=SC2086 # the options are words
    "$blackmidi" ${shapes[$name]} "$cache/$name.mid.part"
    mv "$cache/$name.mid.part" "$cache/$name.mid"
    echo "${shapes[$name]}" >"$cache/$name.options"
done

mkdir -p "$repo/build"
out=$(mktemp -d "$repo/build/reader-compare.XXXXXX")
trap 'rm -rf "$out"' EXIT
cat >"$out/report.py" <<'EOF'
import bisect, json, os, struct, sys

FIELDS = ("notes", "frames", "totalticks", "maxsong", "peak")


def readjson(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def varlen(data, pos):
    value = 0
    while True:
        byte = data[pos]
        pos += 1
        value = (value << 7) | (byte & 0x7F)
        if byte < 0x80:
            return value, pos


def notelength(path, fps):
    """The notes' average length in frames, from their times in seconds
    under the tempo changes of every track; None when the file is not
    plain enough to tell."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"MThd":
        return None
    division = struct.unpack(">H", data[12:14])[0]
    pos = 8 + struct.unpack(">I", data[4:8])[0]
    tempos, starts, ends = [], [], []
    try:
        while pos + 8 <= len(data):
            size = struct.unpack(">I", data[pos + 4:pos + 8])[0]
            kind, pos, end = data[pos:pos + 4], pos + 8, min(len(data), pos + 8 + size)
            if kind != b"MTrk":
                pos = end
                continue
            tick, status, held = 0, 0, {}
            while pos < end:
                delta, pos = varlen(data, pos)
                tick += delta
                if data[pos] >= 0x80:
                    status = data[pos]
                    pos += 1
                if status == 0xFF:
                    meta = data[pos]
                    length, pos = varlen(data, pos + 1)
                    if meta == 0x51 and length == 3:
                        tempos.append((tick, int.from_bytes(data[pos:pos + 3], "big")))
                    pos += length
                    if meta == 0x2F:
                        break
                    continue
                if status in (0xF0, 0xF7):
                    length, pos = varlen(data, pos)
                    pos += length
                    continue
                kind = status & 0xF0
                if kind in (0x80, 0x90):
                    key = (status & 0x0F, data[pos])
                    if kind == 0x90 and data[pos + 1] > 0:
                        held.setdefault(key, []).append(tick)
                    elif held.get(key):
                        starts.append(held[key].pop(0))
                        ends.append(tick)
                pos += 1 if kind in (0xC0, 0xD0) else 2
            for ticks in held.values():
                starts += ticks
                ends += [tick] * len(ticks)
            pos = end
    except IndexError:
        return None
    if not starts:
        return 0.0
    if division & 0x8000:
        rate = 256 - (division >> 8)
        persecond = (29.97 if rate == 29 else rate) * (division & 0xFF)
        seconds = lambda t: t / persecond
    else:
        # The seconds at each change of tempo and the tempo from there on.
        tempos.sort(key=lambda change: change[0])
        marks, at, after = [0], [0.0], [500000]
        for t, value in tempos:
            if t == marks[-1]:
                after[-1] = value
            else:
                marks.append(t)
                at.append(at[-1] + (t - marks[-2]) * after[-1] / 1e6 / division)
                after.append(value)

        def seconds(t):
            i = bisect.bisect_right(marks, t) - 1
            return at[i] + (t - marks[i]) * after[i] / 1e6 / division
    total = sum(seconds(e) - seconds(s) for s, e in zip(starts, ends))
    return total / len(starts) * fps


def length(frames, fps):
    seconds = int(frames / fps)
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def bytes_(size):
    return "%.1f MB" % (size / 1e6) if size >= 1e6 else "%.1f KB" % (size / 1e3)


def stats(args):
    print("| file | notes | tracks | frames | length | average note (frames) | size |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for label, path, jsonpath in zip(args[0::3], args[1::3], args[2::3]):
        song = readjson(jsonpath)
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            header = f.read(14)
        tracks = struct.unpack(">H", header[10:12])[0] if header[:4] == b"MThd" else "?"
        if song is None or song.get("notes") is None:
            print("| %s | not read | %s | | | | %s |" % (label, tracks, bytes_(size)))
            continue
        average = notelength(path, song["fps"]) if size <= (8 << 20) else None
        print("| %s | %d | %s | %d | %s | %s | %s |" % (
            label, song["notes"], tracks, song["frames"], length(song["frames"], song["fps"]),
            "—" if average is None else "%.1f" % average, bytes_(size)))


def report(out, allcores, labels):
    problems = []
    rows = {}
    reference = {}
    for label in labels:
        song = readjson(os.path.join(out, label + ".json")) or {}
        reference[label] = {k: song.get(k) for k in FIELDS}
    with open(os.path.join(out, "runs.tsv")) as f:
        records = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for label, cores, build, run, rc, wall, user, system, rss, jsonpath, errpath in records:
        where = "%s, %s core%s, %s run %s" % (label, cores, "" if cores == "1" else "s", build, run)
        row = rows.setdefault((label, int(cores)), {"new": [], "old": []})
        if rc != "0":
            with open(errpath, errors="replace") as f:
                message = f.read().strip().splitlines()
            problems.append("FAILED %s: exit %s%s" % (where, rc, ": " + message[-1] if message else ""))
            continue
        song = readjson(jsonpath) or {}
        for k in FIELDS:
            if song.get(k) != reference[label][k]:
                problems.append("MISMATCH %s: %s %s, not %s as first read (new, all cores)" % (
                    where, k, json.dumps(song.get(k)), json.dumps(reference[label][k])))
        read = song.get("readseconds")
        row[build].append((float(wall), float(read) if read is not None else None, int(rss)))
    print()
    print("| file | cores | wall new | wall old | new/old | read new | read old | new/old "
          "| peak new (MiB) | peak old (MiB) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")

    def best(runs, i, pick):
        values = [r[i] for r in runs if r[i] is not None]
        return pick(values) if values else None

    def ratio(a, b):
        return "%.2f" % (a / b) if a is not None and b else "—"

    def secs(v):
        return "—" if v is None else "%.3f s" % v

    for (label, cores), row in rows.items():
        wall = [best(row[b], 0, min) for b in ("new", "old")]
        read = [best(row[b], 1, min) for b in ("new", "old")]
        peak = [best(row[b], 2, max) for b in ("new", "old")]
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, "%d (all)" % cores if cores == allcores else cores, secs(wall[0]), secs(wall[1]), ratio(*wall),
            secs(read[0]), secs(read[1]), ratio(*read),
            *("—" if p is None else "%.1f" % (p / 1024) for p in peak)))

    wavpath = os.path.join(out, "wav.tsv")
    if os.path.exists(wavpath):
        with open(wavpath) as f:
            records = [line.rstrip("\n").split("\t") for line in f if line.strip()]
        print()
        print("| WAV of chords_24827 | wall | user | system | peak (MiB) |")
        print("|---|---:|---:|---:|---:|")
        figures = {}
        for build, run, rc, wall, user, system, rss, errpath in records:
            if rc != "0":
                problems.append("FAILED WAV of chords_24827, %s run %s: exit %s" % (build, run, rc))
                continue
            figures.setdefault(build, []).append((float(wall), float(user), float(system), int(rss)))
        for build in ("new", "old"):
            if build in figures:
                runs = figures[build]
                print("| %s | %.3f s | %.2f s | %.2f s | %.1f |" % (
                    build, min(r[0] for r in runs), min(r[1] for r in runs),
                    min(r[2] for r in runs), max(r[3] for r in runs) / 1024))
        if "new" in figures and "old" in figures:
            print("| new/old | %.2f | %.2f | %.2f | |" % tuple(
                min(r[i] for r in figures["new"]) / max(1e-9, min(r[i] for r in figures["old"]))
                for i in range(3)))
        with open(os.path.join(out, "cmp")) as f:
            verdict = f.read().strip()
        if verdict:
            problems.append("MISMATCH WAV of chords_24827: " + verdict)
    print()
    for line in problems:
        print(line)
    if not problems:
        print("Every run of both builds read the same songs%s." % (
            ", and the two WAV files are the same bytes" if os.path.exists(wavpath) else ""))
    return 1 if problems else 0


if sys.argv[1] == "stats":
    stats(sys.argv[2:])
else:
    sys.exit(report(sys.argv[2], int(sys.argv[3]), sys.argv[4:]))
EOF

# One run of BIN ARGS... on the first CORES cores: appends a record of
# LABEL CORES BUILD RUN and the exit status, wall time, user and system
# time and the largest resident size (KB) to TABLE; prints the wall time.
runone() {
    local table=$1 label=$2 n=$3 build=$4 run=$5 bin=$6
    shift 6
    local base="$out/$label.$n.$build.$run" rc=0 start end
    start=$EPOCHREALTIME
    taskset -c "$(cpusof "$n")" /usr/bin/time -f '%e %U %S %M' -o "$base.time" \
        "$bin" "$@" >"$base.json" 2>"$base.err" || rc=$?
    end=$EPOCHREALTIME
    local us=$((10#${end//[.,]/} - 10#${start//[.,]/})) wall
    wall=$(printf '%d.%06d' $((us / 1000000)) $((us % 1000000)))
    local figures=(0 0 0 0)
    read -ra figures < <(tail -n 1 "$base.time") || true
    [ ${#figures[@]} -eq 4 ] || figures=(0 0 0 0)
    if [ "$table" = wav ]; then
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$build" "$run" "$rc" "$wall" "${figures[1]}" \
            "${figures[2]}" "${figures[3]}" "$base.err" >>"$out/wav.tsv"
    else
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$n" "$build" "$run" "$rc" \
            "$wall" "${figures[1]}" "${figures[2]}" "${figures[3]}" "$base.json" "$base.err" >>"$out/runs.tsv"
    fi
    printf '%s %.3f s%s' "$build" "$wall" "$([ "$rc" -eq 0 ] || echo " (exit $rc)")"
}

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "# The reader against $old"
echo
echo "- machine: nproc $(nproc) ($machinecores in all), ${cpu:-unknown processor}, $(free -g | awk '/^Mem:/ {print $2}') GiB"
echo "- new: $newwhat"
echo "- old: $oldwhat"
for bin in "$newbin" "$oldbin"; do
    ! ldd "$bin" 2>/dev/null | grep -q libavcodec ||
        echo "- $bin links FFmpeg's libraries: about 24 MiB more resident memory"
done
echo "- $runs run(s) of each build per file and core count, in turn; cores: ${counts[*]}"
echo

# Every file read once on all cores: its figures, the page cache, and the
# song every run must read.
statargs=()
for i in "${!labels[@]}"; do
    "$newbin" -q --json "${paths[$i]}" >"$out/${labels[$i]}.json" 2>"$out/${labels[$i]}.err" ||
        echo "FAILED first read of ${labels[$i]}: $(tail -n 1 "$out/${labels[$i]}.err")" >&2
    statargs+=("${labels[$i]}" "${paths[$i]}" "$out/${labels[$i]}.json")
done
python3 "$out/report.py" stats "${statargs[@]}"

: >"$out/runs.tsv"
for i in "${!labels[@]}"; do
    for n in "${counts[@]}"; do
        for ((run = 1; run <= runs; ++run)); do
            printf '== %s, %d core%s, run %d/%d: ' "${labels[$i]}" "$n" "$([ "$n" -eq 1 ] || echo s)" \
                "$run" "$runs" >&2
            for build in new old; do
                bin=$newbin
                [ $build = new ] || bin=$oldbin
                runone runs "${labels[$i]}" "$n" $build "$run" "$bin" -q --json "${paths[$i]}" >&2
                [ $build = old ] || printf ', ' >&2
            done
            echo >&2
        done
    done
done

case " ${labels[*]} " in *" chords "*) ;; *) wav=0 ;; esac
if [ "$wav" = 1 ]; then
    for ((run = 1; run <= runs; ++run)); do
        printf '== WAV of chords_24827, %d cores, run %d/%d: ' "$allcores" "$run" "$runs" >&2
        for build in new old; do
            bin=$newbin
            [ $build = new ] || bin=$oldbin
            runone wav wav "$allcores" $build "$run" "$bin" -q -o "$out/$build.wav" "$chords" >&2
            [ $build = old ] || printf ', ' >&2
        done
        echo >&2
    done
    cmp "$out/new.wav" "$out/old.wav" >"$out/cmp" 2>&1 || true
    rm -f "$out/new.wav" "$out/old.wav"
fi

python3 "$out/report.py" report "$out" "$allcores" "${labels[@]}"
