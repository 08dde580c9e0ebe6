#!/bin/bash
# make_seeds.sh SEEDS_TOOL OUTDIR [FIXTURES_DIR]
#
# Builds the seed corpora of the fuzz targets in OUTDIR/<target>/:
#   - small archives made here with 7zz from a tiny payload, one per method
#     chain and header shape the tests' fixtures use (the fixtures themselves
#     are hundreds of kilobytes: too slow to mutate);
#   - the fixture archives of FIXTURES_DIR (make_fixtures.sh) up to 64 KiB;
#   - archives crafted by the tests' 7z writer;
# each turned into every target's input layout by SEEDS_TOOL
# (unpack7z_fuzz_seeds, built with the fuzz targets).
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 SEEDS_TOOL OUTDIR [FIXTURES_DIR]" >&2
  exit 2
fi
tool=$(realpath -- "$1")
out=$(realpath -m -- "$2")
fixtures=${3:-}
export LC_ALL=C.UTF-8 TZ=UTC

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
payload="$work/payload"
mkdir -p "$payload/dir/sub" "$payload/empty_dir" "$work/archives"
printf 'the quick brown fox jumps over the lazy dog\n%.0s' {1..12} >"$payload/text.txt"
printf 'abcabcabcabd\n' >"$payload/dir/sub/small.txt"
: >"$payload/dir/empty.txt"
# A slice of x86-64 code, so BCJ and BCJ2 have calls and jumps to convert.
code=$(command -v ls)
head -c 19384 "$code" | tail -c 3000 >"$payload/code.bin"
touch -d @1600000000 "$payload"/* "$payload"/dir/* "$payload"/dir/sub/*

make() { # name switches...
  local name=$1
  shift
  (cd "$payload" && 7zz a -t7z -bd -bso0 -bsp0 -mf=off "$@" "$work/archives/$name.7z" . )
}
make lzma -m0=LZMA
make lzma_plain_header -m0=LZMA -mhc=off
make lzma_lc0lp2pb0 -m0=LZMA:lc=0:lp=2:pb=0 -mhc=off
make lzma_lc4_d64k -m0=LZMA:lc=4:d=64k
make bcj_lzma -m0=BCJ -m1=LZMA -mhc=off
make bcj2 -m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0:1 -mb0s1:2 -mb0s2:3 -mhc=off
make copy -m0=Copy -mhc=off
make nonsolid -m0=LZMA -ms=off
make times -m0=LZMA -mtc=on -mta=on -mhc=off
make encrypted_header -m0=LZMA -pSecret -mhe=on
make lzma2 -m0=LZMA2 -mhc=off
make lzma2_header -m0=LZMA2
make lzma2_blocks -m0=LZMA2:d=4k:c=4k -mmt=2
make bcj_lzma2 -m0=BCJ -m1=LZMA2 -mhc=off
make ppmd -m0=PPMd:o=6:mem=64k -mhc=off
make ppmd_o32 -m0=PPMd:o=32:mem=64k
make bcj_ppmd -m0=BCJ -m1=PPMd:o=4 -mhc=off
make bzip2 -m0=BZip2 -mhc=off
make bzip2_d100k_bcj -m0=BCJ -m1=BZip2:d=100k -mhc=off
for filter in ARM ARMT ARM64 PPC SPARC IA64 RISCV Delta:4; do
  make "$(echo "$filter" | tr 'A-Z:' 'a-z_')_lzma2" -m0="$filter" -m1=LZMA2 -mhc=off
done
make deflate -m0=Deflate -mhc=off
make deflate64 -m0=Deflate64
make deflate_fast -m0=Deflate:x=1 -mhc=off
make bcj_deflate -m0=BCJ -m1=Deflate64 -mhc=off
(cd "$payload/empty_dir" && mkdir -p a/b && : >a/e.txt &&
 7zz a -t7z -bd -bso0 -bsp0 "$work/archives/empty_items_only.7z" . )

if [[ -n $fixtures && -d $fixtures ]]; then
  find "$fixtures" -maxdepth 1 -name '*.7z' -size -65537c -exec cp -t "$work/archives" {} +
fi
"$tool" --crafted "$work/archives"

mkdir -p "$out"
"$tool" "$out" "$work/archives"/*.7z

# The executable image reader's seeds are small programs and objects of each
# kind it reads, made here by whichever compilers are installed: PE32 and
# PE32+ (stripped, and one with COFF symbols), ELF64 and ELF32; and a setup
# program's shape, a configuration block and an archive after a stub.
images="$out/executable_image"
mkdir -p "$images"
printf 'int main(void) { return 0; }\n' >"$work/main.c"
compile() { # compiler output flags...
  local compiler=$1 output=$2
  shift 2
  if command -v "$compiler" >/dev/null; then
    "$compiler" -Os "$@" "$work/main.c" -o "$images/$output" 2>/dev/null || rm -f "$images/$output"
  fi
}
compile i686-w64-mingw32-gcc pe32.exe -s
compile i686-w64-mingw32-gcc pe32-symbols.exe
compile x86_64-w64-mingw32-gcc pe64.exe -s
compile gcc elf64 -s -static -nostartfiles -Wl,-e,main
compile clang elf32.o -m32 -c
compile clang elf64.o -c
if [[ -f $images/elf64 ]]; then
  { cat "$images/elf64"
    printf 'U7zSetup\x08\x00\x00\x00title=T\n'
    python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.crc32(b"\x08\x00\x00\x00title=T\n").to_bytes(4, "little"))'
    cat "$work/archives/copy.7z"
  } >"$images/elf64-setup"
fi
for dir in "$out"/*/; do
  echo "$(basename "$dir"): $(ls "$dir" | wc -l) seeds"
done
