#!/usr/bin/env bash
# Fuzzing and sanitizer run of the engine, from the project root:
#
#   bash tests/fuzz/run.sh
#
#  1. build-fuzz: the libFuzzer programs of tests/fuzz (clang, VARNEL_FUZZ=ON);
#  2. each program replays its seed corpus (tests/fuzz/corpus/<name>), then
#     fuzzes for FUZZ_SECONDS (20) seconds from a scratch copy of it, two
#     programs at a time;
#  3. build-asan: core_tests with AddressSanitizer and UndefinedBehaviorSanitizer
#     (VARNEL_SANITIZE=ON), run once; the program is built there too, so that
#     clang compiles every layer, the window's included.
#
# Needs clang, libclang-rt-14-dev (sanitizer and libFuzzer runtimes) and llvm
# (llvm-symbolizer) besides the packages of the normal build; no network.
# A crash, a leak, a hang or a broken oracle fails the run; the input that
# caused it is kept in build-fuzz/findings/ with the program's log. Replay one
# with: build-fuzz/tests/fuzz/fuzz_<name> <input>
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

seconds=${FUZZ_SECONDS:-20}
parallel=2
fuzzers=(dispatcher reception bus_reception mbap numeric csv ini device_file command_line typed_value control)

for tool in clang clang++ cmake; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: $tool not found (apt-get install clang libclang-rt-14-dev llvm)" >&2
    exit 1
  fi
done

export UBSAN_OPTIONS=print_stacktrace=1
if command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

started=$SECONDS
stamp() { echo "== [$((SECONDS - started)) s] $*"; }

# Scratch space for the corpus copies and the INI program's files, in memory
# when possible (the INI program syncs every file it writes).
scratch_base=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch_base=/dev/shm
fi
scratch=$(mktemp -d "$scratch_base/varnel-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

findings=$root/build-fuzz/findings

stamp "configure and build the fuzz programs (build-fuzz, clang)"
# -O1 and line tables only: quicker to build, and what sanitizer reports need.
optimise=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only")
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVARNEL_FUZZ=ON -DBUILD_TESTING=OFF "${optimise[@]}" \
  >"$scratch/configure-fuzz.log" 2>&1 || { cat "$scratch/configure-fuzz.log" >&2; exit 1; }
cmake --build build-fuzz -j"$parallel" --target fuzz_all
rm -rf "$findings"
mkdir -p "$findings"

passed=0
failed=0

# The program on its seeds only, then fuzzing from a copy of them.
fuzz_one() {
  local name=$1
  local program=$root/build-fuzz/tests/fuzz/fuzz_$name
  local work=$scratch/$name
  mkdir -p "$work/corpus" "$work/tmp"
  cp "$root/tests/fuzz/corpus/$name"/* "$work/corpus/"
  local options=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/$name-")
  if ! TMPDIR=$work/tmp "$program" "${options[@]}" -runs=0 "$root/tests/fuzz/corpus/$name" \
      >"$work/replay.log" 2>&1; then
    cp "$work/replay.log" "$findings/$name-replay.log"
    echo "fuzz_$name: seed corpus FAILED (build-fuzz/findings/$name-replay.log)"
    return 1
  fi
  if ! TMPDIR=$work/tmp "$program" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      "$work/corpus" >"$work/fuzz.log" 2>&1; then
    cp "$work/fuzz.log" "$findings/$name-fuzz.log"
    echo "fuzz_$name: FAILED after fuzzing (build-fuzz/findings/$name-fuzz.log):"
    grep -m1 -A3 -E 'check failed|ERROR:|runtime error' "$work/fuzz.log" || tail -n 20 "$work/fuzz.log"
    return 1
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log")
  echo "fuzz_$name: seeds replayed, ${runs:-?} inputs in ${seconds} s, no finding"
}

stamp "replay the seeds and fuzz each program for $seconds s, $parallel at a time"
pids=()
collect() {
  local i
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  done
  pids=()
}
for name in "${fuzzers[@]}"; do
  fuzz_one "$name" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$parallel" ]; then
    collect
  fi
done
collect

stamp "configure and build core_tests and the program with ASan and UBSan (build-asan, clang)"
CC=clang CXX=clang++ cmake -S . -B build-asan -DVARNEL_SANITIZE=ON -DBUILD_TESTING=ON "${optimise[@]}" \
  >"$scratch/configure-asan.log" 2>&1 || { cat "$scratch/configure-asan.log" >&2; exit 1; }
cmake --build build-asan -j"$parallel" --target core_tests varnel

stamp "core_tests under ASan and UBSan"
if QT_QPA_PLATFORM=offscreen build-asan/tests/core_tests; then
  passed=$((passed + 1))
else
  echo "core_tests under ASan and UBSan: FAILED"
  failed=$((failed + 1))
fi

stamp "done"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
