#!/usr/bin/env bash
# Whole-extraction benchmark: unpack7z against 7-Zip (`7zz x`) and
# libarchive (`bsdtar -xf`) on the archives that bench/make_corpus.sh makes.
#
#   bench/run_bench.sh [--quick] [--runs N] [--only a,b,...] [--growth]
#                      [--tools a,b,...] [--cpus LIST]... [--out DIR] [--no-build]
#
# Builds the Release configuration (in $BUILD_DIR, default <repo>/out/bench/build),
# makes or reuses the corpus and archives (in $BENCH_DIR, default
# <repo>/out/bench), checks once per archive that unpack7z extracts what
# `7zz x` extracts, then times the three tools in rounds: each round runs
# every tool once, in an order that rotates from round to round, into a
# fresh directory on the archives' file system (removed and synced before
# the run, outside the timing). The check has read the archive into the page
# cache by then.
# Prints a Markdown table of median wall-clock and CPU (user + system) times
# as ratios to `7zz x`'s, and of peak memory (GNU time's maximum resident
# set size); the raw figures go to $BENCH_DIR/results/.
#
#   --quick     2 timed rounds instead of 5 (for iterating)
#   --runs N    N timed rounds
#   --only L    only the archives in the comma-separated list L
#               (lzma, bcj-lzma, bcj2, copy, nonsolid, default, ppmd-text, deflate, bzip2,
#               and the growth archives below)
#   --growth    also the archives that grow: 10,000 and 100,000 small files,
#               non-solid and solid (many10k-nonsolid, many-nonsolid,
#               many10k-solid, many-solid), one 2 GiB file (big) and LZMA2 in
#               8 MiB blocks (lzma2-blocks); they take about 3 GB more disk,
#               ten minutes to make once and a few minutes a round. For the
#               small-file archives a second table gives the cost per item
#               of `unpack7z --list` against `7zz l` and of the extraction.
#   --tools L   only these tools (7zz, unpack7z, bsdtar; 7zz is always run)
#   --cpus L    run every tool under `taskset -c L`, e.g. 0 for one core, or
#               `all` for every CPU; given more than once, every round runs
#               each tool on each of the sets, and the table has a row for
#               each (`--cpus 0 --cpus 0,1 --cpus all`: 1, 2 and all CPUs)
#   --out DIR   extract into DIR (a tmpfs such as /dev/shm times decoding
#               rather than the disk); default: beside the archives
#   --no-build  use the unpack7z already in $BUILD_DIR
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_dir=${BENCH_DIR:-$repo/out/bench}
build_dir=${BUILD_DIR:-$bench_dir/build}
runs=5
build=1
archives=(lzma bcj-lzma bcj2 copy nonsolid default deflate bzip2)
archives+=(ppmd-text)
growth_archives=(many10k-nonsolid many-nonsolid many10k-solid many-solid big lzma2-blocks)
tools=(7zz unpack7z bsdtar)
cpu_sets=()
out=""
growth=0

while (($#)); do
  case $1 in
    --quick) runs=2 ;;
    --runs) runs=$2; shift ;;
    --only) IFS=, read -r -a archives <<<"$2"; shift ;;
    --growth) growth=1 ;;
    --tools)
      IFS=, read -r -a listed <<<"$2"
      tools=(7zz)
      for tool in "${listed[@]}"; do [[ -z $tool || $tool == 7zz ]] || tools+=("$tool"); done
      shift ;;
    --cpus) cpu_sets+=("$2"); shift ;;
    --out) out=$2; shift ;;
    --no-build) build=0 ;;
    -h | --help) sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) echo "run_bench: unknown argument $1" >&2; exit 64 ;;
  esac
  shift
done

((growth)) && archives+=("${growth_archives[@]}")

((${#cpu_sets[@]})) || cpu_sets=("")
for ((k = 0; k < ${#cpu_sets[@]}; ++k)); do
  [[ ${cpu_sets[k]} == all ]] && cpu_sets[k]="0-$(($(nproc --all) - 1))"
done
uses_taskset=$([[ -n ${cpu_sets[*]} ]] && echo taskset)
for tool in "${tools[@]}" cmake /usr/bin/time $uses_taskset; do
  [[ $tool == unpack7z ]] && continue
  command -v "$tool" >/dev/null || { echo "run_bench: $tool is needed" >&2; exit 1; }
done

if ((build)); then
  echo "run_bench: building Release in $build_dir" >&2
  cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DUNPACK7Z_BUILD_TESTS=OFF \
    >/dev/null
  cmake --build "$build_dir" --target unpack7z_cli -j2 >/dev/null
fi
unpack7z=$build_dir/unpack7z
[[ -x $unpack7z ]] || { echo "run_bench: $unpack7z not built" >&2; exit 1; }

"$here/make_corpus.sh" "$bench_dir" "${archives[@]}"
bench_dir=$(cd "$bench_dir" && pwd)
out=${out:-$bench_dir/x}  # by default on the archives' file system
results=$bench_dir/results
mkdir -p "$results"
stamp=$(date +%Y%m%d-%H%M%S)
raw=$results/$stamp.tsv

command_for() {  # tool archive
  case $1 in
    7zz) echo "7zz x -y -bd -o$out $2" ;;
    unpack7z) echo "$unpack7z --quiet $2 $out" ;;
    # bsdtar needs a UTF-8 locale for names beyond ASCII (LC_ALL=C above).
    bsdtar) echo "env LC_ALL=C.UTF-8 bsdtar -xf $2 -C $out" ;;
    7zz-list) echo "7zz l $2" ;;
    unpack7z-list) echo "$unpack7z --list $2" ;;
  esac
}

fresh_out() {
  rm -rf "$out"
  mkdir -p "$out"
  sync
}

# How many CPUs a set names ("" : every one the bench may use).
cpu_count() {  # set
  if [[ -z $1 ]]; then nproc; else taskset -c "$1" nproc; fi
}

# Runs one extraction on the CPUs of $cpus; prints "seconds kib cpu-seconds"
# (cpu: user + system).
time_one() {  # tool archive
  local command measured start end
  command=$(command_for "$1" "$2")
  measured=$(mktemp)
  fresh_out
  start=$(date +%s%N)
  if ! /usr/bin/time -f '%M %U %S' -o "$measured" ${cpus:+taskset -c "$cpus"} $command \
    >/dev/null; then
    echo "run_bench: failed: $command" >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo "$(((end - start) / 1000))e-6 $(tail -n 1 "$measured" | awk '{ print $1, $2 + $3 }')"
  rm -f "$measured"
}

# The same files, with the same contents, as 7zz x makes.
check_output() {  # archive
  local reference=$bench_dir/reference
  rm -rf "$reference"
  mkdir -p "$reference"
  7zz x -y -bd -o"$reference" "$1" >/dev/null
  fresh_out
  "$unpack7z" --quiet "$1" "$out"
  if ! diff -r -q "$reference" "$out" >/dev/null; then
    echo "run_bench: unpack7z's extraction of $1 differs from 7zz x's" >&2
    exit 1
  fi
  rm -rf "$reference"
}

# The archives of many small files also get their listing timed.
lists_items() { [[ $1 == many* ]]; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf 'archive\tround\ttool\tseconds\tmax_rss_kib\tcpu_seconds\tcpus\n' >"$raw"
for name in "${archives[@]}"; do
  archive=$bench_dir/archives/$name.7z
  [[ -f $archive ]] || { echo "run_bench: no archive $archive" >&2; exit 1; }
  echo "run_bench: $name: checking, then $runs rounds" >&2
  check_output "$archive"
  timed=("${tools[@]}")
  lists_items "$name" && timed+=(7zz-list unpack7z-list)
  for ((round = 1; round <= runs; ++round)); do
    for cpus in "${cpu_sets[@]}"; do
      for ((k = 0; k < ${#timed[@]}; ++k)); do
        tool=${timed[(round + k) % ${#timed[@]}]}
        measured=$(time_one "$tool" "$archive") || exit 1
        read -r seconds kib cpu <<<"$measured"
        printf '%s\t%d\t%s\t%s\t%s\t%s\t%s\n' "$name" "$round" "$tool" "$seconds" "$kib" "$cpu" \
          "${cpus:-any}" >>"$raw"
      done
    done
  done
done
rm -rf "$out"

describe() {  # name
  case $1 in
    lzma) echo "LZMA, solid, mixed corpus" ;;
    bcj-lzma) echo "BCJ + LZMA, solid, binaries" ;;
    bcj2) echo "BCJ2 + LZMA, solid, binaries" ;;
    copy) echo "Copy, mixed corpus" ;;
    nonsolid) echo "LZMA, non-solid, small text files" ;;
    deflate) echo "Deflate, solid, mixed corpus" ;;
    bzip2) echo "BZip2, solid, text" ;;
    default) echo "\`7zz a\` defaults (LZMA2, BCJ for executables), mixed corpus" ;;
    ppmd-text) echo "PPMd, solid, text" ;;
    many10k-nonsolid) echo "LZMA, non-solid, 10,000 small files" ;;
    many-nonsolid) echo "LZMA, non-solid, 100,000 small files" ;;
    many10k-solid) echo "LZMA, solid, 10,000 small files" ;;
    many-solid) echo "LZMA, solid, 100,000 small files" ;;
    big) echo "\`7zz a -mx=1\` (LZMA2), one 2 GiB file" ;;
    lzma2-blocks) echo "LZMA2 in 8 MiB blocks (c=8m), solid, mixed corpus" ;;
  esac
}

# Packed size, unpacked size, files and folders, as 7zz lists them.
archive_facts() {  # archive
  7zz l -slt "$1" | awk -F ' = ' '
    /^Physical Size = / { packed = $2 }
    /^Blocks = / { blocks = $2 }
    /^Size = / && inItems { unpacked += $2 }
    /^Attributes = / && inItems && $2 !~ /^D/ { files++ }
    /^----------/ { inItems = 1 }
    END { printf "%.0f MB → %.0f MB, %d file%s, %d folder%s\n", packed / 1e6, unpacked / 1e6,
          files, files == 1 ? "" : "s", blocks, blocks == 1 ? "" : "s" }'
}

stat_of() {  # name tool column (4 seconds, 5 KiB, 6 CPU seconds), on the CPUs of $cpus
  awk -F '\t' -v n="$1" -v t="$2" -v c="$3" -v s="${cpus:-any}" \
    '$1 == n && $3 == t && $7 == s { print $c }' "$raw" | median
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

items_of() { 7zz l -slt "$1" | awk '/^----------/ { on = 1 } on && /^Path = / { n++ } END { print n }'; }

# Microseconds per item: median seconds of a tool over the item count.
per_item() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.1f", s * 1e6 / n }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

{
  others=("${tools[@]:1}")
  header="| Archive | \`7zz x\` |" rule="|---|---|"
  for tool in "${others[@]}"; do
    header+=" $tool | $tool CPU |"
    rule+="---|---|"
  done
  names=$(printf ' / %s' "${tools[@]}")
  several=$((${#cpu_sets[@]} > 1))
  ((several)) && header="| Archive | CPUs | \`7zz x\` |" rule="|---|---|---|"
  ((several)) && for tool in "${others[@]}"; do
    header+=" $tool | $tool CPU |"
    rule+="---|---|"
  done
  echo "$header Peak memory (MiB): ${names:3} |"
  echo "$rule---|"
  for name in "${archives[@]}"; do
   for cpus in "${cpu_sets[@]}"; do
    base=$(stat_of "$name" 7zz 4)
    cpu_base=$(stat_of "$name" 7zz 6)
    row="| $(describe "$name") ($(archive_facts "$bench_dir/archives/$name.7z")) "
    ((several)) && row+="| $(cpu_count "$cpus") "
    row+="| 1.00 "  # seconds stay in the raw figures: they say more about the machine
    for tool in "${others[@]}"; do
      row+="| $(ratio "$(stat_of "$name" "$tool" 4)" "$base") "
      row+="| $(ratio "$(stat_of "$name" "$tool" 6)" "$cpu_base") "
    done
    mem=""
    for tool in "${tools[@]}"; do
      mem+="${mem:+ / }$(awk -v k="$(stat_of "$name" "$tool" 5)" 'BEGIN { printf "%.1f", k / 1024 }')"
    done
    echo "$row| $mem |"
   done
  done
  echo
  echo "Median of $runs rounds, as ratios to \`7zz x\` on the same archive: wall-clock time," \
    "and CPU time (user + system) in the CPU columns;" \
    "$(7zz | awk 'NF { print $1, $2, $3; exit }'), $(bsdtar --version | awk '{ print $1, $2 }');" \
    "$(nproc) CPUs ($(awk -F ': ' '/model name/ { print $2; exit }' /proc/cpuinfo))," \
    "$( ((several)) && echo "run on the CPUs of each row (taskset: ${cpu_sets[*]}), " ||
        echo "${cpu_sets[0]:+run on CPU ${cpu_sets[0]} only (taskset), }")extracting into $out," \
    "load average $(cut -d ' ' -f 1-3 /proc/loadavg) at the end of the run."

  cpus=${cpu_sets[0]}  # the listing's table: the first set
  listed=()
  for name in "${archives[@]}"; do lists_items "$name" && listed+=("$name"); done
  if ((${#listed[@]})); then
    echo
    echo "| Archive | Items | \`7zz l\` | \`unpack7z --list\` | \`7zz x\` | unpack7z |" \
      "Peak memory (MiB), list: 7zz / unpack7z |"
    echo "|---|---|---|---|---|---|---|"
    for name in "${listed[@]}"; do
      items=$(items_of "$bench_dir/archives/$name.7z")
      row="| $(describe "$name") | $items "
      for tool in 7zz-list unpack7z-list 7zz unpack7z; do
        row+="| $(per_item "$(stat_of "$name" "$tool" 4)" "$items") "
      done
      echo "$row| $(mib "$(stat_of "$name" 7zz-list 5)") / $(mib "$(stat_of "$name" unpack7z-list 5)") |"
    done
    echo
    echo "Wall-clock microseconds per item (median of $runs rounds): listing the archive" \
      "(output to /dev/null), and extracting it whole."
  fi
} | tee "$results/$stamp.md"
echo "run_bench: raw figures in $raw" >&2
