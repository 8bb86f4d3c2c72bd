#!/usr/bin/env bash
# The test command: installs what is missing (Debian 12), builds natively with
# g++ and with clang and for Windows, runs every test natively and under Wine
# (the clang build leaves the fault sweeps out), then the native tests under
# AddressSanitizer+UndefinedBehaviorSanitizer and the threaded tests under
# ThreadSanitizer. The tests run shuffled (seed printed at the start).
#   scripts/test.sh           everything
#   scripts/test.sh --quick   without the sanitizer builds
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
        -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "unknown option: $arg (try --help)" >&2; exit 2 ;;
    esac
done

if [ "$native" = 1 ]; then
    scripts/install-deps.sh --native
else
    scripts/install-deps.sh
fi

jobs=$(nproc 2>/dev/null || echo 2)

# The test programs run their tests in a shuffled order, so no test leans on
# another's leftovers. The seed is printed: TRQSCAN_TEST_SEED=N scripts/test.sh
# repeats a run, as does one program with --gtest_shuffle --gtest_random_seed=N.
seed=${TRQSCAN_TEST_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}
export GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed
echo "=== tests shuffled with seed $seed"

run_preset() {
    local preset=$1 start=$SECONDS built
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    built=$SECONDS
    echo "=== $preset: test"
    ctest --preset "$preset" -j "$jobs"
    echo "=== $preset: built in $((built - start)) s, tested in $((SECONDS - built)) s"
}

run_preset native
run_preset clang
if [ "$native" = 0 ]; then
    run_preset windows
fi
if [ "$quick" = 0 ]; then
    run_preset asan
    run_preset tsan
fi
echo "=== all tests passed in $SECONDS s"
