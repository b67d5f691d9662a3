#!/usr/bin/env bash
# Every build and every suite (`make test`, and CI through it): the native
# build and its suites (unit, end-to-end, fuzz, terminal), the armhf
# cross-build with its suites under qemu-arm-static, and the unit and
# terminal suites under ThreadSanitizer.
#
# The end-to-end suite spends nearly all its time waiting on the agent, the
# Engine and the simulated cloud (report periods, back-offs, time-outs): on a
# two-core machine the cores stay over 95 % idle. So the armhf and the
# ThreadSanitizer builds run meanwhile in the background at the lowest CPU
# priority, where they take only the time the tests leave unused. So does the
# `default` preset's agent, which the native Debian package is made of (both
# packages are then checked by tests/package/check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset test >/dev/null
cmake --build --preset test

mkdir -p build
bg_log=build/background-builds.log
# Job control puts the background job in a process group of its own, so that
# a failing suite stops the whole build.
set -m
nice -n 19 bash -c '
  set -euo pipefail
  bash scripts/armhf-sysroot.sh
  cmake --preset armhf >/dev/null
  cmake --build --preset armhf
  cpack --config build/armhf/CPackConfig.cmake
  cmake --preset default >/dev/null
  cmake --build --preset default --target agent
  cpack --config build/default/CPackConfig.cmake
  cmake --preset tsan >/dev/null
  cmake --build build/tsan --target unit_tests edge_terminal_tests
' >"$bg_log" 2>&1 </dev/null &
bg=$!
set +m
trap 'kill -- -"$bg" 2>/dev/null || true' EXIT
echo "armhf, package and ThreadSanitizer builds started in the background (log: $bg_log)"

ctest --preset test

if ! wait "$bg"; then
  trap - EXIT
  echo "The armhf, package or ThreadSanitizer build failed; the end of $bg_log:" >&2
  tail -n 80 "$bg_log" >&2
  exit 1
fi
trap - EXIT
echo "armhf, package and ThreadSanitizer builds done"

ctest --preset armhf
bash tests/package/check.sh
bash scripts/sanitize.sh tsan
