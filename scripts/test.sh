#!/usr/bin/env bash
# The test command: installs what is missing (Debian 12), then builds and
# tests natively with g++ (every test), for Windows (the tests under Wine),
# with clang under AddressSanitizer+UndefinedBehaviorSanitizer, and under
# ThreadSanitizer (the threaded tests). Only the native build runs the fault
# sweeps. The tests run shuffled by a seed printed at the start, which also
# picks the transfers a fault sweep takes (TRQSCAN_FULL_SWEEP=1 takes all).
#   scripts/test.sh           everything
#   scripts/test.sh --quick   without the sanitizers (a plain clang build instead)
#   scripts/test.sh --native  without the Windows build (no mingw-w64 or Wine needed)
# The two options combine.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
native=0
for arg in "$@"; do
    case "$arg" in
        --quick) quick=1 ;;
        --native) native=1 ;;
        -h|--help) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "unknown option: $arg (try --help)" >&2; exit 2 ;;
    esac
done

# Each stage reports its wall time and the processor time of its processes.
TIMEFORMAT="%R s wall, %U s user, %S s sys"
stages=()
stage() {
    local name=$1 report
    shift
    echo "=== $name"
    { report=$( { time "$@" 1>&3 2>&4; } 2>&1 ); } 3>&1 4>&2
    echo "=== $name: $report"
    stages+=("$name: $report")
}

if [ "$native" = 1 ]; then
    stage "packages" scripts/install-deps.sh --native
else
    stage "packages" scripts/install-deps.sh
fi

jobs=$(nproc 2>/dev/null || echo 2)

# The test programs run their tests in a shuffled order, so no test leans on
# another's leftovers. The seed is printed: TRQSCAN_TEST_SEED=N scripts/test.sh
# repeats a run, as does one program with --gtest_shuffle --gtest_random_seed=N.
seed=${TRQSCAN_TEST_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}
export GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed
echo "=== tests shuffled with seed $seed"

build_preset() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
}

# The builds and the test runs overlap: each preset is built while the one
# before it is tested (the test runs themselves never overlap, as their
# programs share the machine-wide instance lock). Each stage's output is kept
# in build/logs and shown when the pair ends.
logs=build/logs
mkdir -p "$logs"
background() {
    local name=$1 log=$logs/${1//[: ]/_}.log
    shift
    ( { time "$@" >"$log" 2>&1; } 2>"$log.time" ) &
    pids+=($!)
    names+=("$name")
}
finish() {
    local i failed=0 report status
    for i in "${!names[@]}"; do
        local log=$logs/${names[$i]//[: ]/_}.log
        status=0
        wait "${pids[$i]}" || status=$?
        echo "=== ${names[$i]}"
        cat "$log"
        report=$(tail -1 "$log.time" 2>/dev/null || true)
        if [ "$status" != 0 ]; then
            report="FAILED (exit status $status) after $report"
            failed=1
        fi
        echo "=== ${names[$i]}: $report"
        stages+=("${names[$i]}: $report")
    done
    pids=()
    names=()
    if [ "$failed" = 1 ]; then
        echo "=== failed after $SECONDS s" >&2
        exit 1
    fi
}
pids=()
names=()

presets=(native)
if [ "$native" = 0 ]; then
    presets+=(windows)
fi
if [ "$quick" = 0 ]; then
    presets+=(clang-asan tsan)
else
    presets+=(clang)
fi

stage "${presets[0]}: configure and build" build_preset "${presets[0]}"
for i in "${!presets[@]}"; do
    background "${presets[$i]}: test" ctest --preset "${presets[$i]}" -j "$jobs"
    next=${presets[$((i + 1))]:-}
    if [ -n "$next" ]; then
        background "$next: configure and build" build_preset "$next"
    fi
    finish
done
echo "=== all tests passed in $SECONDS s"
printf '    %s\n' "${stages[@]}"
