#!/bin/sh
# Builds the relay tunnel's message-decoder fuzz target with clang's libFuzzer and runs it.
#   scripts/fuzz-relay.sh [runs]     (default 1000000 runs; 0 runs until stopped)
# The build goes to $FUZZ_RELAY_BUILD_DIR (default build/fuzz-relay in the repository);
# the corpus is kept there between runs. Exits with 77 when clang or libFuzzer is missing.
set -eu

runs=${1:-1000000}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_RELAY_BUILD_DIR:-$root/build/fuzz-relay}
. "$root/scripts/fuzz-lib.sh"
fuzz_init fuzz-relay

mkdir -p "$out/corpus"
bin="$out/relay_messages_fuzz"
src="$root/src"
fuzz_build fuzz-relay "$bin" \
    -I"$src" "$root/tests/fuzz/relay_messages_fuzz.cpp" "$src/parts/lumivex/messages.cpp" "$src/util/base64.cpp" "$src/util/json.cpp" \
    -lfmt

# Seeds: a request and a response envelope, and a bare record.
req='{"type":"request","request_id":"r1","guid":"g","forward_url":"http://127.0.0.1:8080/","method":"GET","path":"/x?y=1","headers":{"A":"1"},"body":"aGk="}'
resp='{"type":"response","request_id":"r2","status":200,"headers":{"a":"b"},"header_pairs":[["a","b"]],"body":null}'
printf '{"payload":"%s","messageId":"CAEQAg=="}' "$(printf '%s' "$req" | base64 -w0)" >"$out/corpus/seed-request"
printf '{"payload":"%s","messageId":"m2"}' "$(printf '%s' "$resp" | base64 -w0)" >"$out/corpus/seed-response"
printf '%s' "$req" >"$out/corpus/seed-record"

cd "$out"
exec "$bin" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=1024 corpus
