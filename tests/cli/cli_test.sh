#!/bin/bash
# The unpack7z command, driven as a person or a script would drive it:
# exit codes and messages, bad arguments, extraction compared with `7zz x`
# (contents and modification times), and Ctrl-C.
#
#   cli_test.sh RUNNER COMMAND FIXTURES SAMPLE WORKDIR
#
# RUNNER is empty for a native command, or a wrapper such as wine64-run.sh
# for unpack7z.exe. Paths given to a Windows command go through `winepath`
# style Z: names.
set -uo pipefail
runner=$1
command=$2
fixtures=$3
sample=$4
work=$5
rm -rf "$work" && mkdir -p "$work"

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }

# A path as the command sees it.
arg_path() {
  if [[ -n "$runner" ]]; then echo "Z:${1//\//\\}"; else echo "$1"; fi
}

run() {
  local out=$1
  shift
  if [[ -n "$runner" ]]; then
    "$runner" "$command" "$@" >"$out.stdout" 2>"$out.stderr" </dev/null
  else
    "$command" "$@" >"$out.stdout" 2>"$out.stderr" </dev/null
  fi
}

expect_exit() {
  local name=$1 expected=$2 actual=$3
  if [[ "$actual" -eq "$expected" ]]; then pass; else fail "$name: exit $actual, expected $expected"; fi
}

expect_message() {
  local name=$1 pattern=$2 file=$3
  if grep -q -- "$pattern" "$file"; then pass; else fail "$name: no '$pattern' in: $(cat "$file")"; fi
}

# Files, types, contents and (for files with data) modification times.
same_tree() {
  local name=$1 actual=$2 expected=$3
  if ! diff -r "$actual" "$expected" >"$work/diff.txt" 2>&1; then
    fail "$name: trees differ: $(head -5 "$work/diff.txt")"
    return
  fi
  local mismatch
  mismatch=$(cd "$expected" && find . -type f -size +0 -printf '%P\n' | while IFS= read -r f; do
    [[ $(stat -c %Y "$expected/$f") == $(stat -c %Y "$actual/$f") ]] || echo "$f"
  done)
  if [[ -n "$mismatch" ]]; then fail "$name: times differ: $mismatch"; else pass; fi
}

# --- arguments ---------------------------------------------------------------
run "$work/help" --help
expect_exit help 0 $?
expect_message help "usage: unpack7z" "$work/help.stdout"

run "$work/noargs"
expect_exit "no arguments" 64 $?

run "$work/missing" "$(arg_path "$work/does-not-exist.7z")" "$(arg_path "$work/dest-missing")"
expect_exit "missing file" 64 $?
[[ ! -e "$work/dest-missing" ]] && pass || fail "missing file: DEST was created"

run "$work/badnumber" --offset 12x "$(arg_path "$fixtures/lzma.7z")" "$(arg_path "$work/dest-bad")"
expect_exit "bad number" 64 $?
expect_message "bad number" "not a number" "$work/badnumber.stderr"
[[ ! -e "$work/dest-bad" ]] && pass || fail "bad number: DEST was created"

# --- statuses ------------------------------------------------------------------
head -c 5000 /dev/zero >"$work/not-an-archive.bin"
run "$work/notfound" "$(arg_path "$work/not-an-archive.bin")" "$(arg_path "$work/dest-nf")"
expect_exit "not an archive" 1 $?
expect_message "not an archive" "no 7z archive found within 1 MiB after offset 0" "$work/notfound.stderr"

run "$work/header" "$(arg_path "$fixtures/encrypted_header.7z")" "$(arg_path "$work/dest-h")"
expect_exit "encrypted header" 2 $?
expect_message "encrypted header" "the archive header could not be read" "$work/header.stderr"

mkdir -p "$work/dest-ppmd"
run "$work/ppmd" "$(arg_path "$fixtures/ppmd.7z")" "$(arg_path "$work/dest-ppmd")"
expect_exit "unsupported method" 3 $?
expect_message "unsupported method" "extraction failed" "$work/ppmd.stderr"

run "$work/total" --total "$(arg_path "$fixtures/lzma.7z")"
expect_exit total 0 $?
expected_total=$(find "$fixtures/lzma.ref" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
[[ "$(tr -d '\r' <"$work/total.stdout")" == "$expected_total" ]] && pass ||
  fail "total: $(cat "$work/total.stdout") != $expected_total"

# --- extraction against 7zz x --------------------------------------------------
for name in lzma bcj_lzma bcj2 copy times nonsolid; do
  dest="$work/out-$name"
  run "$work/x-$name" --quiet "$(arg_path "$fixtures/$name.7z")" "$(arg_path "$dest")"
  expect_exit "extract $name" 0 $?
  same_tree "extract $name" "$dest" "$fixtures/$name.ref"
done

if [[ -f "$sample" ]]; then
  run "$work/sample" "$(arg_path "$sample")" "$(arg_path "$work/out-sample")"
  expect_exit sample 0 $?
  expect_message sample "extracted" "$work/sample.stderr"
  [[ -f "$work/out-sample/README.txt" && -f "$work/out-sample/data/records.txt" ]] && pass ||
    fail "sample: files missing"
fi

# --- Ctrl-C (native only: signals do not cross into wine here) -------------------
if [[ -z "$runner" ]]; then
  big="$work/big.7z"
  head -c $((256 * 1024 * 1024)) /dev/zero | tr '\0' 'a' >"$work/big.txt"
  7zz a -t7z -bd -bso0 -bsp0 -m0=LZMA:d=1m -mx=1 "$big" "$work/big.txt" >/dev/null
  rm -f "$work/big.txt"
  mkdir -p "$work/out-big"
  "$command" "$big" "$work/out-big" 2>"$work/big.stderr" &
  pid=$!
  for _ in $(seq 1 500); do
    grep -q "25%" "$work/big.stderr" 2>/dev/null && break
    sleep 0.01
  done
  kill -INT "$pid"
  wait "$pid"
  status=$?
  expect_exit "ctrl-c" 5 "$status"
  expect_message "ctrl-c" "cancelled" "$work/big.stderr"
  [[ -f "$work/out-big/big.txt" ]] && pass || fail "ctrl-c: the partly written file is gone"
  rm -rf "$work/out-big" "$big"
fi

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
