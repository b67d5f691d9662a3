#!/bin/sh
# Builds the image readers' fuzz target with clang's libFuzzer and runs it.
#   scripts/fuzz-images.sh [runs]     (default 1000000 runs; 0 runs until stopped)
# The build goes to $FUZZ_IMAGES_BUILD_DIR (default build/fuzz-images in the repository);
# the corpus is kept there between runs. Exits with 77 when clang or libFuzzer is missing.
set -eu

runs=${1:-1000000}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_IMAGES_BUILD_DIR:-$root/build/fuzz-images}
. "$root/scripts/fuzz-lib.sh"
fuzz_init fuzz-images

mkdir -p "$out/corpus"
bin="$out/image_readers_fuzz"
fuzz_build fuzz-images "$bin" \
    -I"$root/src" "$root/tests/fuzz/image_readers_fuzz.cpp" "$root/src/parts/assets/image.cpp" \
    "$root/src/util/log.cpp" "$root/src/util/escape.cpp" "$root/src/util/rfc3339.cpp" -lfmt \

# Seeds: the headers of each kind, a JPEG with a segment before its frame, and an SVG.
printf '\211PNG\r\n\032\n\000\000\000\015IHDR\000\000\013\270\000\000\003\350\010\002\000\000\000' >"$out/corpus/seed-png"
printf '\377\330\377\340\000\020JFIF\000\001\001\000\000\001\000\001\000\000\377\300\000\021\010\000\310\001@\003' >"$out/corpus/seed-jpeg"
printf 'RIFF\000\000\000\000WEBPVP8 \000\000\000\000\000\000\000\235\001*\000\010\253\002\000\000' >"$out/corpus/seed-vp8"
printf 'RIFF\000\000\000\000WEBPVP8L\000\000\000\000/\377\377\377\017\000\000\000\000' >"$out/corpus/seed-vp8l"
printf 'RIFF\000\000\000\000WEBPVP8X\000\000\000\000\000\000\000\000\377\007\000\377\007\000\000' >"$out/corpus/seed-vp8x"
printf '  <Svg xmlns="http://www.w3.org/2000/svg"/>' >"$out/corpus/seed-svg"

cd "$out"
exec "$bin" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=1024 corpus
