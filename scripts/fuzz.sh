#!/bin/bash
# scripts/fuzz.sh [TARGET[,TARGET...]|all] [SECONDS]
#
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each TARGET named
# for SECONDS (default 600), or every target in turn with "all" (the
# default). It shows each run's start and end lines, and exits 1 when a run
# failed (a crash, a leak, a timeout, memory past the limit), after running
# every target.
# Targets: header_reader header_reader_nocrc lzma_decoder lzma2_decoder ppmd_decoder
#          bcj_x86 filters bcj2_decoder folder extraction extraction_nocrc
#          deflate_decoder bzip2_decoder executable_image
# (the _nocrc variants are built with UNPACK7Z_FUZZING_SKIP_CRC, so mutated
# headers and items get past their checksums).
#
# Environment:
#   UNPACK7Z_FUZZ_BUILD  build directory (default: build-fuzz in the tree)
#   UNPACK7Z_FIXTURES    fixture directory whose small archives join the seeds
#   FUZZ_ARGS            extra libFuzzer flags (e.g. "-jobs=2 -workers=2")
#
# The corpus grows in $UNPACK7Z_FUZZ_BUILD/corpus/TARGET across runs; inputs
# that fail land in $UNPACK7Z_FUZZ_BUILD/artifacts/TARGET/. Keep each one
# under fuzz/regressions/TARGET/ (without _nocrc only when it fails with the
# checksums on too): tests/robustness/fuzz_regressions_test.cpp replays them
# in every build.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target=${1:-all}
seconds=${2:-600}
build=${UNPACK7Z_FUZZ_BUILD:-$root/build-fuzz}
all_targets=(header_reader header_reader_nocrc lzma_decoder lzma2_decoder ppmd_decoder bcj_x86 filters
             bcj2_decoder folder extraction extraction_nocrc deflate_decoder
             bzip2_decoder executable_image)

if [[ $target == all ]]; then
  targets=("${all_targets[@]}")
else
  IFS=, read -r -a targets <<<"$target"
  for t in "${targets[@]}"; do
    if [[ " ${all_targets[*]} " != *" $t "* ]]; then
      echo "unknown target '$t'; one of: all ${all_targets[*]}" >&2
      exit 2
    fi
  done
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUNPACK7Z_BUILD_TESTS=OFF -DUNPACK7Z_BUILD_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j2 --target unpack7z_fuzz_seeds "${targets[@]/#/fuzz_}"

seeds=$build/seeds
if [[ ! -d $seeds ]]; then
  "$root/fuzz/make_seeds.sh" "$build/fuzz/unpack7z_fuzz_seeds" "$seeds.tmp" "${UNPACK7Z_FIXTURES:-}"
  mv "$seeds.tmp" "$seeds"
fi

failed=()
for t in "${targets[@]}"; do
  base=${t%_nocrc}
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  echo "== $t for ${seconds}s"
  # Memory must follow the input, not the sizes it declares: a run past
  # 2 GiB resident fails. A single allocation may be larger, up to just over
  # 4 GiB: a PPMd coder declares its model's size (at most 4 GiB - 36 bytes)
  # and the format has the decoder reserve it whole, though the model only
  # touches what the input makes it grow into. libFuzzer puts
  # a tab after "#N"; the filter may match nothing, which is no failure: the
  # run's own status is what counts.
  status=0
  # shellcheck disable=SC2086
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=4200 -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-} \
    "$corpus" "$seeds/$base" 2>&1 | tee "$build/last-$t.log" |
    { grep -E '^#[0-9]+[[:space:]]+(INITED|pulse|DONE)|^==|SUMMARY|Test unit written' || true; } ||
    status=$?
  if ((status != 0)); then
    echo "!! $t: failed (exit $status); see $build/last-$t.log and $artifacts"
    failed+=("$t")
  elif compgen -G "$artifacts/*" >/dev/null; then
    echo "-- $t: clean; $artifacts holds inputs from earlier runs"
  fi
done
if ((${#failed[@]} != 0)); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
