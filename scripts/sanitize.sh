#!/usr/bin/env bash
# Builds the unit and terminal tests under a sanitizer preset and runs them:
#   scripts/sanitize.sh asan    AddressSanitizer (with LeakSanitizer) and UBSan
#   scripts/sanitize.sh tsan    ThreadSanitizer
# Any report fails the run. tests/sanitizers/ holds the suppressions: only
# reports judged false, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: scripts/sanitize.sh asan|tsan}
case "$preset" in asan|tsan) ;; *) echo "unknown sanitizer preset: $preset" >&2; exit 2 ;; esac

cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" --target unit_tests edge_terminal_tests

supp="$PWD/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1:exitcode=66"

# Each binary runs whole, in one process, so that what one test leaves
# running (a thread, a late handler) meets the next test, as in the agent.
"build/$preset/unit_tests" --gtest_brief=1
"build/$preset/terminal/edge_terminal_tests" --gtest_brief=1
echo "sanitize ($preset): clean"
