#!/bin/sh
# Builds the deployment fuzz targets (manifest reader, ZIP entry-name rules)
# with clang's libFuzzer and runs each.
#   scripts/fuzz-deploy.sh [runs]     (default 1000000 runs each)
# The builds go to $FUZZ_DEPLOY_BUILD_DIR (default build/fuzz-deploy in the
# repository); the corpora are kept there. Exits with 77 when clang or
# libFuzzer is missing.
set -eu

runs=${1:-1000000}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_DEPLOY_BUILD_DIR:-$root/build/fuzz-deploy}
. "$root/scripts/fuzz-lib.sh"
fuzz_init fuzz-deploy

build() {  # name, sources...
  name=$1; shift
  fuzz_build fuzz-deploy "$out/$name" -I"$root/src" "$@" -lfmt
}

mkdir -p "$out/manifest-corpus" "$out/names-corpus"
build manifest_fuzz "$root/tests/fuzz/manifest_fuzz.cpp" "$root/src/parts/manifest.cpp"
build zip_names_fuzz "$root/tests/fuzz/zip_names_fuzz.cpp" "$root/src/parts/deploy/bundle_names.cpp"

printf '%s' '{"deviceName":"d","buildId":"b","program":{"id":"p","name":"n","imageName":"i","environmentVariables":{"A":"1"}},"accessibility":{"isVisibleOnDeviceAppScreen":true}}' >"$out/manifest-corpus/seed-object"
printf '%s' '["external-container-image","d","b",null,["p","n",null,"i"],["docker-hub","h","r","t","h/r:t",[null,null,null,null,null,null,null,null]],[false,null,null]]' >"$out/manifest-corpus/seed-array"
printf '%s' 'a/../b/./c' >"$out/names-corpus/seed-dots"
printf '%s' '../../etc/passwd' >"$out/names-corpus/seed-climb"
printf '%s' 'dir\' >"$out/names-corpus/seed-backslash"

cd "$out"
"./manifest_fuzz" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=1024 manifest-corpus
exec "./zip_names_fuzz" -runs="$runs" -max_len=512 -timeout=10 -rss_limit_mb=1024 names-corpus
