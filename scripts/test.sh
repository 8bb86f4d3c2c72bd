#!/usr/bin/env bash
# The test command: installs what is missing (Debian 12), builds natively with
# g++, with clang under AddressSanitizer+UndefinedBehaviorSanitizer, and for
# Windows, runs every test natively and under Wine and the clang build's tests
# (all but the fault sweeps), then the threaded tests under ThreadSanitizer.
# The tests run shuffled (seed printed at the start; the fault sweeps take a
# share of the transfers chosen by it, TRQSCAN_FULL_SWEEP=1 takes all).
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
        -h|--help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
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
run_preset() {
    stage "$1: configure and build" build_preset "$1"
    stage "$1: test" ctest --preset "$1" -j "$jobs"
}

run_preset native
if [ "$native" = 0 ]; then
    run_preset windows
fi
if [ "$quick" = 0 ]; then
    run_preset clang-asan
    run_preset tsan
else
    run_preset clang
fi
echo "=== all tests passed in $SECONDS s"
printf '    %s\n' "${stages[@]}"
