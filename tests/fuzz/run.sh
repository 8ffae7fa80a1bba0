#!/usr/bin/env bash
# Fuzzes the MIDI reader for SECONDS seconds (default 30): configures a clang
# build with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer in
# its own build folder (KRAVIK_FUZZ_BUILD, default build/fuzz), builds the
# fuzzer and runs it with one worker. The reader reads within a memory
# limit of 16 MiB there, so an allocation of 64 MB or more is a finding.
# The shared MIDI files, when present, seed the corpus. Exits non-zero on a
# finding (the input is kept in the build folder's findings/); skips with a
# message when clang is absent.
set -euo pipefail

seconds=${1:-30}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KRAVIK_FUZZ_BUILD:-$repo/build/fuzz}

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang not found, fuzzing skipped"
    exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
    echo "fuzz: clang cannot build a libFuzzer program (libclang-rt missing?), fuzzing skipped"
    exit 0
fi

CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKRAVIK_PROGRAM=OFF -DKRAVIK_TESTS=OFF -DKRAVIK_FUZZ=ON -DKRAVIK_SANITIZE=ON >/dev/null
cmake --build "$build" --target midi_fuzz -j"$(nproc)"

mkdir -p "$build/corpus" "$build/findings"
seeds=()
shared=${KRAVIK_SHARED_DIR:-$repo/../shared}/midi
[ -d "$shared" ] && seeds+=("$shared")

echo "fuzz: running the MIDI reader fuzzer for $seconds s"
set +e
"$build/midi_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=64 \
    -dict="$repo/tests/fuzz/midi.dict" -artifact_prefix="$build/findings/" -print_final_stats=1 \
    "$build/corpus" "${seeds[@]}" >"$build/fuzz.log" 2>&1
status=$?
set -e

grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|INFO: Loaded|Done [0-9]+ runs)' \
    "$build/fuzz.log" || true
if [ $status -ne 0 ]; then
    echo "fuzz: FINDING (status $status); the log's end:"
    tail -n 60 "$build/fuzz.log"
    exit 1
fi
echo "fuzz: no findings"
