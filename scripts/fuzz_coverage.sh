#!/bin/bash
# scripts/fuzz_coverage.sh [TARGET...]
#
# Line coverage of the library's sources reached by each fuzz target's
# corpus (as scripts/fuzz.sh left it): builds the fuzz targets once more with
# clang's source-based coverage, replays each corpus and its seeds, and
# prints, per file of src/ that the target reaches, the lines run out of
# the lines there are (llvm-cov's report). Default: every target.
#
# Environment:
#   UNPACK7Z_FUZZ_BUILD  where scripts/fuzz.sh keeps corpus/ and seeds/
#                        (default: build-fuzz in the tree)
#   UNPACK7Z_COV_BUILD   the coverage build (default: build-fuzz-cov)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_build=${UNPACK7Z_FUZZ_BUILD:-$root/build-fuzz}
build=${UNPACK7Z_COV_BUILD:-$root/build-fuzz-cov}
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(header_reader header_reader_nocrc lzma_decoder bcj_x86 bcj2_decoder folder
           extraction extraction_nocrc)
fi
llvm_bin=/usr/lib/llvm-14/bin

if [[ ! -f $build/CMakeCache.txt ]]; then
  flags="-fprofile-instr-generate -fcoverage-mapping"
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUNPACK7Z_BUILD_TESTS=OFF -DUNPACK7Z_BUILD_FUZZ=ON \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
fi
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

for t in "${targets[@]}"; do
  base=${t%_nocrc}
  inputs=()
  for dir in "$fuzz_build/corpus/$t" "$fuzz_build/seeds/$base"; do
    [[ -d $dir ]] && inputs+=("$dir")
  done
  if ((${#inputs[@]} == 0)); then
    echo "== $t: no corpus in $fuzz_build; run scripts/fuzz.sh first" >&2
    continue
  fi
  profile=$build/profiles/$t
  rm -rf "$profile" && mkdir -p "$profile"
  LLVM_PROFILE_FILE="$profile/%p.profraw" "$build/fuzz/fuzz_$t" -runs=0 -rss_limit_mb=2048 \
    "${inputs[@]}" >"$profile/replay.log" 2>&1
  "$llvm_bin/llvm-profdata" merge -sparse "$profile"/*.profraw -o "$profile/merged.profdata"
  echo "== $t"
  "$llvm_bin/llvm-cov" report "$build/fuzz/fuzz_$t" -instr-profile="$profile/merged.profdata" \
    "$root/src" | awk '
      /^Filename/ { print "  file", "lines-run/lines", "cover"; next }
      /^TOTAL/ || ($8 ~ /^[0-9]+$/ && $8 > $9) { print "  " $1, $8 - $9 "/" $8, $10 }'
done
