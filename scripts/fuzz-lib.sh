# Shared by the fuzz-*.sh scripts (sourced): finds clang++ and builds one
# libFuzzer target with AddressSanitizer and UBSan.

# fuzz_init TAG: sets $cxx ($FUZZ_CXX, else clang++-14 or clang++); exits 77 when none is there.
fuzz_init() {
  cxx=${FUZZ_CXX:-}
  if [ -z "$cxx" ]; then
    for c in clang++-14 clang++; do
      if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
    done
  fi
  if [ -z "$cxx" ]; then
    echo "$1: no clang++ found; skipping" >&2
    exit 77
  fi
}

# fuzz_build TAG BINARY COMPILER-ARGUMENTS...: exits 77 when the libFuzzer run time is missing.
fuzz_build() {
  tag=$1; target=$2; shift 2
  if ! "$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      "$@" -o "$target.new" 2>"$target.build.log"; then
    cat "$target.build.log" >&2
    if grep -q "libclang_rt.fuzzer\|cannot find -l\|unable to find library" "$target.build.log"; then
      echo "$tag: the libFuzzer run time is missing; skipping" >&2
      exit 77
    fi
    exit 1
  fi
  mv "$target.new" "$target"
}
