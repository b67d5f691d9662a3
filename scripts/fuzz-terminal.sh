#!/bin/sh
# Builds the terminal library's decoder fuzz target with clang's libFuzzer and runs it.
#   scripts/fuzz-terminal.sh [runs]     (default 1000000 runs; 0 runs until stopped)
# The build goes to $FUZZ_TERMINAL_BUILD_DIR (default build/fuzz-terminal in the repository);
# the corpus is kept there between runs. Exits with 77 when clang or libFuzzer is missing.
set -eu

runs=${1:-1000000}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_TERMINAL_BUILD_DIR:-$root/build/fuzz-terminal}
. "$root/scripts/fuzz-lib.sh"
fuzz_init fuzz-terminal

mkdir -p "$out/corpus"
bin="$out/decoders_fuzz"
src="$root/terminal"
fuzz_build fuzz-terminal "$bin" \
    -I"$src/include" "$src/fuzz/decoders_fuzz.cpp" "$src/src/frame.cpp" "$src/src/record.cpp" \

# A few seeds: a transport envelope, fragments of two sessions, and records.
printf '\002\002AAAAAAAAAAAAAAAA\000\000\000\001body' >"$out/corpus/seed-envelope"
printf '\001\001\002s1ab\376\003\001\002s1\000\120\376\001\000\002s1cd' >"$out/corpus/seed-frames"
printf '\000\000\000\001\000\000\000\000\005\001\000\120\000\030' >"$out/corpus/seed-records"

cd "$out"
exec "$bin" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=1024 corpus
