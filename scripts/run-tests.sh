#!/usr/bin/env bash
# Builds wvunek and runs the whole test suite twice: once as built for use, once built with
# AddressSanitizer and UndefinedBehaviorSanitizer; then the tests of the work done on several
# threads built with ThreadSanitizer, and the end-to-end tests under valgrind.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/setup.sh" "$top/build"
(cd "$top/build" && ctest --output-on-failure -j"$jobs")

"$top/scripts/setup.sh" "$top/build-sanitize" -DWVUNEK_SANITIZE=ON
# Clipper and libccp4 are not built with the sanitizers; what they allocate at start and
# keep for the process is theirs, so leak checking is left to the valgrind test.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$top/build-sanitize" && ctest --output-on-failure -j"$jobs")

unset ASAN_OPTIONS UBSAN_OPTIONS

# Data races of the threaded steps: their own tests, whole runs among them.
"$top/scripts/setup.sh" "$top/build-tsan" -DWVUNEK_TSAN=ON
export TSAN_OPTIONS=halt_on_error=1:exitcode=66
(cd "$top/build-tsan" && ctest --output-on-failure -j"$jobs" \
  -R '^(ThreadSetting|RunChunks|SumInChunks|ParallelAnisotropy|ParallelRun|Normalisation|AllAverages|AnisotropicData|IsotropicData|StackingSignal)\.')
unset TSAN_OPTIONS

# Leaks and invalid accesses of whole runs, with the libraries seen too.
"$top/scripts/valgrind-check.sh" "$top/build"
