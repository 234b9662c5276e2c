#!/usr/bin/env bash
# Runs the end-to-end tests with every run of wvunek under valgrind: complete runs and every
# failing step. Fails on memory definitely or indirectly lost and on any invalid access.
#   scripts/valgrind-check.sh [BUILD_DIR]   (default build/, built when missing)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

if ! command -v valgrind >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq valgrind >/dev/null
fi
[ -x "$build/tests/wvunek_tests" ] || "$top/scripts/setup.sh" "$build"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# A run with a finding ends with status 99, which the tests' check of status 1 reports; the
# logs are searched as well, for tests that look at the output only.
# The child that reads the MTZ file runs libccp4, which leaks on some files; it is silent, and
# the reading step judges it by its reply. So is the child that starts Phaser.
export WVUNEK_TEST_WRAPPER="$(command -v valgrind) --leak-check=full --child-silent-after-fork=yes \
--errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
--error-exitcode=99 --log-file=$logs/run.%p.log"
# The damaged-file corpus (over a thousand runs) stays with the plain and sanitized suites;
# its crashing and leaking files are kept in the regression inputs, which run here.
status=0
(cd "$build" && ctest -j"$(nproc)" --output-on-failure -E 'DamagedMtz|MtzCorpus') || status=1

whole_runs=$(grep -l 'ERROR SUMMARY:' "$logs"/run.*.log 2>/dev/null || true)
runs=$(echo -n "$whole_runs" | grep -c . || true)
bad=$(echo -n "$whole_runs" | xargs -r grep -L 'ERROR SUMMARY: 0 errors' || true)
if [ -n "$bad" ]; then
  status=1
  for log in $bad; do
    echo "==== $(grep -m1 'Command:' "$log" | sed 's/.*Command: //')"
    grep -E 'definitely lost|indirectly lost|Invalid|uninitialised|ERROR SUMMARY' "$log" || true
  done
fi
echo "valgrind: $runs runs of wvunek, $(echo -n "$bad" | grep -c . || true) with findings"
exit $status
