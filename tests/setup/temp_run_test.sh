#!/bin/bash
# A setup program that runs an installer from a temporary folder, under
# Wine: the payload holds a probe (temp_run_probe.c) that records where it
# runs, its command line and whether a file of the payload lies beside it,
# then exits with 7. Checked: the exit code passed on, the placeholders
# expanded, the switches the stub does not take passed on after the
# author's arguments, a system program, and that no temporary folder is
# left after success, damage, or a program that does not start. And /RUN,
# which starts an installed program after a silent install, in both scopes.
#
#   temp_run_test.sh UNPACK7Z STUB RUNNER WORKDIR
#
# UNPACK7Z is the Linux command that makes the setup programs; STUB a
# Windows stub run by RUNNER, a Wine wrapper such as wine64-run.sh.
set -uo pipefail
unpack7z=$(realpath "$1") stub=$(realpath "$2") runner=$(realpath "$3") work=$4
rm -rf "$work" && mkdir -p "$work" && work=$(realpath "$work")

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
expect_exit() { # name expected actual
  if [[ $3 -eq $2 ]]; then pass; else fail "$1: exit $3, expected $2: $(cat "$work/$1.stderr" 2>/dev/null)"; fi
}

# The probe, for the stub's machine.
case $(od -An -tx2 -j$((0x$(od -An -tx4 -j60 -N4 "$stub" | tr -d ' ') + 4)) -N2 "$stub" | tr -d ' ') in
  014c) cc=i686-w64-mingw32-gcc ;;
  *) cc=x86_64-w64-mingw32-gcc ;;
esac
mkdir -p "$work/payload/bin"
$cc -Os -s -o "$work/payload/bin/probe.exe" "$(dirname "$0")/temp_run_probe.c" -lshell32 ||
  { echo "FAIL: cannot build the probe with $cc"; exit 1; }
printf 'beside the probe\n' >"$work/payload/bin/beside.txt"
for i in $(seq 1 30); do printf 'line %d\n' $(seq 1 2000) >"$work/payload/bin/data$i.txt"; done
head -c 300000 /dev/urandom >"$work/payload/bin/random.bin"  # packed data to damage
(cd "$work/payload" && 7zz a -t7z -bd -bso0 -bsp0 "$work/payload.7z" .) || { echo "FAIL: 7zz a"; exit 1; }

# The user's temporary folder in the prefix, where the runs unpack.
temp_windows=$("$runner" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
temp_unix=$("$runner" winepath -u "$temp_windows" 2>/dev/null | tr -d '\r')
[[ -d $temp_unix ]] || { echo "FAIL: the prefix's temporary folder ($temp_windows) not found"; exit 1; }
leftovers() { find "$temp_unix" -maxdepth 1 -name 'setup-*' | wc -l; }

make_setup() { # OUT PAYLOAD --run-temp PROGRAM [ARGS]
  local out=$1 payload=$2
  shift 2
  "$unpack7z" --make-setup "$out" --title "Temp Run" --stub "$stub" "$@" "$payload" >"$out.log" 2>&1
}

# --- the probe, its arguments, the words passed on, the exit code -------------------
record_unix=$work/record.txt
make_setup "$work/run.exe" "$work/payload.7z" --run-temp bin/probe.exe '"{src}\record.txt" "{tmp}" --author-arg' ||
  fail "make-setup: $(cat "$work/run.exe.log")"
before=$(leftovers)
"$runner" "$work/run.exe" /S /qn 'PROP=a b' >"$work/silent.stdout" 2>"$work/silent.stderr" </dev/null
expect_exit silent 7 $?
if [[ -f $record_unix ]]; then
  folder=$(sed -n 1p "$record_unix" | tr -d '\r')
  line=$(sed -n 2p "$record_unix" | tr -d '\r')
  [[ $folder == "$temp_windows"\\setup-* ]] && pass || fail "the probe ran in '$folder', not below $temp_windows"
  # Wine quotes the word that holds a space; it is passed on as it came.
  [[ $line == *"\"$folder\" --author-arg /qn \"PROP=a b\"" ]] && pass ||
    fail "command line '$line': expected the folder, --author-arg, then /qn \"PROP=a b\""
  [[ $line == *'record.txt'* && $line != *'{src}'* && $line != *' /S'* ]] && pass ||
    fail "command line '$line': {src} not expanded, or /S passed on"
  grep -qx 'beside: yes' "$record_unix" && pass || fail "the payload's file was not beside the probe"
  folder_unix=$temp_unix/${folder##*\\}
  [[ ! -e $folder_unix ]] && pass || fail "the temporary folder $folder is left"
else
  fail "the probe wrote no record: $(cat "$work/silent.stderr")"
fi
[[ $(leftovers) -eq $before ]] && pass || fail "a temporary folder is left after the silent run"

# --- a system program ---------------------------------------------------------------
make_setup "$work/system.exe" "$work/payload.7z" --run-temp cmd.exe '/c exit 9' ||
  fail "make-setup (system program): $(cat "$work/system.exe.log")"
"$runner" "$work/system.exe" /S >"$work/system.stdout" 2>"$work/system.stderr" </dev/null
expect_exit system 9 $?

# --- a program that cannot start, and a damaged payload: exit 3, folder gone ----------
make_setup "$work/missing.exe" "$work/payload.7z" --run-temp no-such-program.exe ||
  fail "make-setup (missing program): $(cat "$work/missing.exe.log")"
"$runner" "$work/missing.exe" /S >"$work/missing.stdout" 2>"$work/missing.stderr" </dev/null
expect_exit missing 3 $?
grep -q "no-such-program.exe" "$work/missing.stderr" && pass || fail "missing: the program is not named"

cp "$work/run.exe" "$work/damaged.exe"
size=$(stat -c %s "$work/damaged.exe")
# A byte in the middle of the packed data: the header and sizes stay whole.
printf '\x55' | dd of="$work/damaged.exe" bs=1 seek=$((size - 40000)) conv=notrunc status=none
"$runner" "$work/damaged.exe" /S >"$work/damaged.stdout" 2>"$work/damaged.stderr" </dev/null
expect_exit damaged 3 $?
[[ $(leftovers) -eq $before ]] && pass || fail "a temporary folder is left after the failures"

# --- --make-setup's refusals ---------------------------------------------------------
for program in 'bin/no-such.exe' '..\evil.exe' 'C:\Windows\notepad.exe'; do
  make_setup "$work/refused.exe" "$work/payload.7z" --run-temp "$program"
  code=$?
  [[ $code -eq 64 && ! -e $work/refused.exe ]] && pass || fail "--run-temp '$program': exit $code, expected 64 and no file"
done
make_setup "$work/refused.exe" "$work/payload.7z" --run-temp bin/probe.exe --run bin/probe.exe
[[ $? -eq 64 ]] && pass || fail "--run-temp with --run: expected 64"

# --- /RUN after a silent install (before /D=, which takes the rest of the line) ----------
for scope in user machine; do
  record="Z:${work//\//\\}\\run-$scope.txt"
  "$unpack7z" --make-setup "$work/installer-$scope.exe" --title "Run After" --scope $scope \
    --stub "$stub" --run bin/probe.exe "\"$record\"" "$work/payload.7z" >"$work/installer-$scope.log" 2>&1 ||
    fail "make-setup ($scope scope): $(cat "$work/installer-$scope.log")"
  "$runner" "$work/installer-$scope.exe" /S /RUN "/D=Z:${work//\//\\}\\installed-$scope" \
    >"$work/run-$scope.stdout" 2>"$work/run-$scope.stderr" </dev/null
  expect_exit "run-$scope" 0 $?
  # The program is started, not waited for. A machine-scope install under
  # Wine may have neither a desktop shell nor a standard-user token to start
  # it with; it then says so rather than start it elevated.
  if [[ $scope == machine ]] && grep -q 'start it yourself' "$work/run-$scope.stderr"; then
    sleep 2
    [[ ! -e $work/run-$scope.txt ]] && pass || fail "/RUN (machine scope): said it could not start the program, but did"
    continue
  fi
  for _ in $(seq 1 40); do [[ -s $work/run-$scope.txt ]] && break; sleep 0.25; done
  grep -qx 'beside: yes' "$work/run-$scope.txt" 2>/dev/null && pass ||
    fail "/RUN ($scope scope) did not start the installed program: $(cat "$work/run-$scope.stderr")"
done

echo "temp_run_test: $passes passed, $failures failed"
((failures == 0))
