#!/usr/bin/env bash
# Builds the benchmark corpus from files on this machine, and the archives
# made from it with 7zz. Everything lands under one directory (default
# <repo>/out/bench) and is reused when present: delete the directory, or
# pass --rebuild, to start afresh.
#
#   bench/make_corpus.sh [--rebuild] [DIR [NAME...]]
#
# With NAMEs (lzma, bcj-lzma, bcj2, copy, nonsolid, default, deflate, bzip2,
# ppmd-text) only those archives are made; without, all of them. The archives
# for growth (many10k-nonsolid, many10k-solid, many-nonsolid, many-solid,
# big, lzma2-blocks) are made only when named: their inputs take 0.4 GB
# (many) and 2 GiB (big) more, and their compression several minutes.
#
# The recipe is fixed, so one machine always gets the same corpus:
#   text      the first 72 MiB of /usr/share/doc and the first 72 MiB of
#             /usr/include (regular files in byte order of their paths);
#   binaries  the first 72 MiB of /usr/bin and the first 72 MiB of
#             /usr/lib/x86_64-linux-gnu/*.so* (links followed, each target
#             taken once, under its first name);
#   small     the first 10,000 regular files of at most 64 KiB under
#             /usr/include and /usr/share/doc, for the non-solid archive;
#   many      the first 100,000 regular files of at most 16 KiB under
#             /usr/include, /usr/share and /usr/lib (about 330 MB), and
#   many10k   every tenth of them, for the header's growth with its items;
#   big       one file of exactly 2 GiB: the mixed corpus's files, text
#             then binaries, one after the other, over and over.
# Files over 8 MiB are left out, so a single huge program cannot fill a
# share. Links are dereferenced: the archives hold plain files only.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rebuild=0
if [[ ${1:-} == --rebuild ]]; then rebuild=1; shift; fi
dir=${1:-$here/../out/bench}
(($#)) && shift
wanted=" $* "
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

readonly share=$((72 * 1024 * 1024))
readonly file_cap=$((8 * 1024 * 1024))
readonly small_cap=$((64 * 1024))
readonly small_count=10000
readonly many_cap=$((16 * 1024))
readonly many_count=100000
readonly big_size=$((2 * 1024 * 1024 * 1024))

for tool in 7zz tar find realpath; do
  command -v "$tool" >/dev/null || { echo "make_corpus: $tool is needed" >&2; exit 1; }
done

# Prints "size<TAB>path" for candidate files, sorted by path. Names with a
# tab or a newline are skipped so that the lists stay line-based, and names
# with a backslash in their path because unpack7z takes it for a separator, as Windows
# does, where 7zz on Linux keeps it in the name. Link loops
# (/usr/bin/X11) make find complain and fail; they change nothing here.
candidates() {  # find-options...
  { find "$@" -type f -readable ! -name $'*\t*' ! -name $'*\n*' ! -path '*\\*' \
      -printf '%s\t%p\n' 2>/dev/null ||
      true; } |
    sort -t $'\t' -k2,2
}

# Drops the paths whose link target an earlier path already named.
unique_targets() {
  local listed targets
  listed=$(mktemp) targets=$(mktemp)
  cat >"$listed"
  cut -f2- "$listed" | xargs -d '\n' -r realpath -- >"$targets"
  paste "$listed" "$targets" | awk -F '\t' '!seen[$3]++ { print $1 "\t" $2 }'
  rm -f "$listed" "$targets"
}

# Takes files in order while they fit the budget; stops at the first that
# does not, so the choice never depends on what comes after. Reads to the
# end all the same: an early exit would fail the pipeline with SIGPIPE.
take_bytes() {  # budget
  awk -F '\t' -v budget="$1" -v cap="$file_cap" \
    '!full && $1 <= cap { if (sum + $1 > budget) full = 1; else { sum += $1; print $2 } }'
}

take_small() {
  awk -F '\t' -v cap="$small_cap" -v count="$small_count" \
    'n < count && $1 <= cap { print $2; ++n }'
}

take_many() {
  awk -F '\t' -v cap="$many_cap" -v count="$many_count" \
    'n < count && $1 <= cap { print $2; ++n }'
}

# Copies the listed absolute paths below $2, keeping their paths, with
# links dereferenced.
copy_tree() {  # list target
  mkdir -p "$2"
  sed 's|^/||' "$1" | tar -C / --dereference --verbatim-files-from -T - -cf - |
    tar -C "$2" -xf -
}

make_corpus() {
  local lists=$dir/lists
  rm -rf "$dir/corpus" "$dir/small" "$dir/archives" "$lists"
  mkdir -p "$lists"
  candidates /usr/share/doc | take_bytes "$share" >"$lists/doc"
  candidates /usr/include | take_bytes "$share" >"$lists/include"
  candidates -L /usr/bin -maxdepth 1 | unique_targets | take_bytes "$share" >"$lists/bin"
  candidates -L /usr/lib/x86_64-linux-gnu -maxdepth 1 -name '*.so*' | unique_targets |
    take_bytes "$share" >"$lists/lib"
  { candidates /usr/include; candidates /usr/share/doc; } | take_small >"$lists/small"

  cat "$lists/doc" "$lists/include" >"$lists/text"
  cat "$lists/bin" "$lists/lib" >"$lists/binaries"
  copy_tree "$lists/text" "$dir/corpus/text"
  copy_tree "$lists/binaries" "$dir/corpus/binaries"
  copy_tree "$lists/small" "$dir/small"
  touch "$dir/corpus/.complete"
}

# 7zz stores the paths below the directory it is given.
make_archive() {  # name source-dir 7zz-options...
  local name=$1 source=$2
  shift 2
  local archive=$dir/archives/$name.7z
  [[ -f $archive ]] && return
  [[ $wanted == "  " || $wanted == *" $name "* ]] || return 0
  echo "make_corpus: $name.7z" >&2
  (cd "$source" && 7zz a -t7z -bd -bso0 -bsp0 "$@" "$archive.part" .)
  mv "$archive.part" "$archive"
}

# The growth corpora, made apart from the rest and only when asked for.
make_many() {
  local lists=$dir/lists
  rm -rf "$dir/many" "$dir/many10k"
  mkdir -p "$lists"
  { candidates /usr/include /usr/share /usr/lib; } | take_many >"$lists/many"
  awk 'NR % 10 == 1' "$lists/many" >"$lists/many10k"
  copy_tree "$lists/many" "$dir/many"
  copy_tree "$lists/many10k" "$dir/many10k"
  touch "$dir/many.complete"  # beside the files, or it would be archived with them
}

make_big() {
  rm -rf "$dir/big"
  mkdir -p "$dir/big"
  # The corpus's files in path order, text first, repeated; head ends the
  # loop at the size wanted (the SIGPIPE that ends the rest is expected).
  local files
  files=$(mktemp)
  (cd "$dir/corpus" && { find text -type f | sort; find binaries -type f | sort; }) >"$files"
  (cd "$dir/corpus" && while :; do xargs -d '\n' cat -- <"$files" || exit 0; done) | head -c "$big_size" >"$dir/big/big.bin.part"
  (($(stat -c %s "$dir/big/big.bin.part") == big_size)) ||
    { echo "make_corpus: big.bin came out short" >&2; exit 1; }
  rm -f "$files"
  mv "$dir/big/big.bin.part" "$dir/big/big.bin"
}

wants() { [[ $wanted == *" $1 "* ]]; }

if [[ $rebuild == 1 || ! -f $dir/corpus/.complete ]]; then
  echo "make_corpus: copying files into $dir" >&2
  make_corpus
fi
if { wants many-nonsolid || wants many-solid || wants many10k-nonsolid || wants many10k-solid; } &&
  [[ $rebuild == 1 || ! -f $dir/many.complete ]]; then
  echo "make_corpus: copying 100,000 small files into $dir/many" >&2
  make_many
fi
if wants big && [[ $rebuild == 1 || ! -f $dir/big/big.bin ]]; then
  echo "make_corpus: writing the 2 GiB file $dir/big/big.bin" >&2
  make_big
fi
mkdir -p "$dir/archives"
# -mf=off: no filter is slipped in for the executables of the mixed corpus.
make_archive lzma "$dir/corpus" -m0=LZMA -mf=off -ms=on
make_archive bcj-lzma "$dir/corpus/binaries" -m0=BCJ -m1=LZMA -ms=on
make_archive bcj2 "$dir/corpus/binaries" -m0=LZMA -mf=BCJ2 -ms=on
make_archive copy "$dir/corpus" -m0=Copy -mf=off -ms=on
make_archive nonsolid "$dir/small" -m0=LZMA -mf=off -ms=off
make_archive deflate "$dir/corpus" -m0=Deflate -mf=off -ms=on
make_archive bzip2 "$dir/corpus/text" -m0=BZip2 -mf=off -ms=on
# What `7zz a` makes with no switches: LZMA2, BCJ for the executables, and
# as many threads as the machine has (LZMA2 blocks).
make_archive default "$dir/corpus"
# PPMd (7zz's default order and memory) over the text.
make_archive ppmd-text "$dir/corpus/text" -m0=PPMd -mf=off -ms=on
# Growth: the header's cost per item, one huge file, and LZMA2 in blocks.
# Two threads, like the bench's default cores; only when named.
make_growth_archive() {  # name source-dir 7zz-options...
  wants "$1" || return 0
  make_archive "$@"
}
make_growth_archive many-nonsolid "$dir/many" -m0=LZMA -mf=off -ms=off -mmt=2
make_growth_archive many-solid "$dir/many" -m0=LZMA -mf=off -ms=on -mmt=2
make_growth_archive many10k-nonsolid "$dir/many10k" -m0=LZMA -mf=off -ms=off -mmt=2
make_growth_archive many10k-solid "$dir/many10k" -m0=LZMA -mf=off -ms=on -mmt=2
make_growth_archive big "$dir/big" -mx=1 -mmt=2
# Blocks of 8 MiB (c=8m): 7zz makes an LZMA2 stream of independent chunks
# that it can decode on several threads.
make_growth_archive lzma2-blocks "$dir/corpus" -m0=LZMA2:d=8m:c=8m -mf=off -ms=on -mmt=2
