#!/bin/bash
# `unpack7z --make-setup` as an installer author meets it: the payloads and
# options it refuses because the install could not succeed on Windows (a
# table: names, paths too long for the default folder, --run, the title as
# a folder, --scope, --dir), the warnings it gives, the configuration it
# writes, and, around a Windows stub, the manifest's execution level per
# scope read back from the setup program's resources. With RUNNER, a
# user-scope setup installs silently, without /D=, into
# %LOCALAPPDATA%\Programs\<folder>.
#
#   make_setup_test.sh UNPACK7Z STUB WORKDIR [RUNNER]
#
# STUB is the Linux console stub or a Windows stub; RUNNER a Wine wrapper
# such as wine32-run.sh, for a Windows stub.
set -uo pipefail
unpack7z=$1
stub=$2
work=$3
runner=${4:-}
rm -rf "$work" && mkdir -p "$work"
work=$(realpath "$work") unpack7z=$(realpath "$unpack7z") stub=$(realpath "$stub")
[[ -n $runner ]] && runner=$(realpath "$runner")

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
windows_stub=0
[[ $(head -c 2 "$stub") == MZ ]] && windows_stub=1

# --- payloads, made with 7zz ------------------------------------------------------
make_payload() { # NAME FILE... (paths below a fresh tree, each holding its own name)
  local name=$1 tree=$work/tree-$1
  shift
  mkdir -p "$tree"
  for file in "$@"; do
    mkdir -p "$tree/$(dirname "$file")"
    printf '%s\n' "$file" >"$tree/$file"
  done
  (cd "$tree" && 7zz a -t7z -bd -bso0 -bsp0 "$work/$name.7z" .) || { echo "FAIL: 7zz a $name"; exit 1; }
}
repeat() { printf "%${2}s" "" | tr ' ' "$1"; } # CHAR COUNT
make_payload ok "bin/My App.exe" docs/readme.txt
make_payload names docs/aux.txt "docs/notes: draft.txt" "docs/what?.txt" "docs/a*b.txt" \
  "docs/x<y>.txt" "docs/p|q.txt" 'docs/"q".txt' $'docs/tab\tname.txt' 'docs/COM1' \
  'docs/conout$.log' 'lpt9.dir/x.txt' docs/fine.txt
printf 'x\n' | 7zz a -t7z -bd -bso0 -bsp0 -si'a/../../evil.txt' "$work/parent.7z" >/dev/null
printf 'x\n' | 7zz a -t7z -bd -bso0 -bsp0 -si "$work/unnamed.7z" >/dev/null
make_payload case Bin/a.txt bin/b.txt docs/Read.txt docs/READ.txt
# Under the user scope's default folder, reckoned on Windows as
# C:\Users\<40 characters>\AppData\Local\Programs\T (74 characters), a
# file's path in the archive may have 258 - 75 = 183 characters and a
# folder's 247 - 75 = 172; under the machine scope's C:\Program Files
# (x86)\T (24 characters), 233 and 222.
file183="d/$(repeat f 181)"
folder172="$(repeat g 100)/$(repeat g 71)"
make_payload file183 "$file183"
make_payload file184 "d/$(repeat f 182)"
make_payload folder172 "$folder172/x"
make_payload folder173 "$(repeat g 100)/$(repeat g 72)/x"
make_payload file234 "d/$(repeat f 100)/$(repeat f 131)"

# make NAME EXPECTED-EXIT PAYLOAD [options]: --make-setup into $work/NAME.exe;
# its output in $work/NAME.log. --title T unless the options give one.
make() {
  local name=$1 expected=$2 payload=$3
  shift 3
  local title=(--title T)
  for arg in "$@"; do [[ $arg == --title ]] && title=(); done
  "$unpack7z" --make-setup "$work/$name.exe" "${title[@]}" --stub "$stub" "$@" \
    "$work/$payload.7z" >"$work/$name.log" 2>&1
  local actual=$?
  if [[ $actual -ne $expected ]]; then
    fail "$name: exit $actual, expected $expected: $(cat "$work/$name.log")"
    return 1
  fi
  if [[ $expected -ne 0 && -e $work/$name.exe ]]; then
    fail "$name: refused, but wrote a setup program"
    return 1
  fi
  pass
}
says() { # NAME PATTERN: the make's output holds PATTERN (grep -E)
  if grep -qE -- "$2" "$work/$1.log"; then pass; else fail "$1: no '$2' in: $(cat "$work/$1.log")"; fi
}
config() { # NAME KEY: the value the setup program's configuration holds for KEY
  # The block follows the stub: marker and length (12 bytes), then the lines.
  tail -c +$(($(stat -c %s "$stub") + 13)) "$work/$1.exe" | head -c 65536 |
    grep -a "^$2=" | head -n1 | cut -d= -f2-
}
same() { # NAME ACTUAL EXPECTED
  if [[ $2 == "$3" ]]; then pass; else fail "$1: '$2', expected '$3'"; fi
}

# --- refusals and warnings: name | exit | payload | message | options --------------
cases=(
  "run-missing-space|64|ok|--run bin/MyApp.exe: it names no file of the archive \\(it holds 'bin/My App.exe'\\)|--run bin/MyApp.exe"
  "run-other-folder|64|ok|it names no file of the archive \\(it holds 'bin/My App.exe'\\)|--run My App.exe"
  "run-unlike|64|ok|it names no file of the archive$|--run setup.exe"
  "run-mixed-parent|64|ok|it leaves the destination|--run a/..\\../evil.exe"
  "run-parent|64|ok|it leaves the destination|--run ../evil.exe"
  "run-absolute|64|ok|not a path relative to the destination|--run /bin/My App.exe"
  "run-drive|64|ok|not a path relative to the destination|--run C:bin\\My App.exe"
  "run-folder|64|ok|names a folder of the archive, not a file|--run BIN/"
  "title-question|64|ok|title 'What\\? Edition' cannot be the name of the folder.*give --folder NAME|--title What? Edition"
  "title-slash|64|ok|title 'AC/DC Player'.*'/' would make it a path of folders.*--folder NAME|--title AC/DC Player"
  "title-device|64|ok|'Con' names a device on Windows|--title Con"
  "title-dot|64|ok|drops a name's last dot|--title Version 2."
  "folder-angle|64|ok|--folder 'a>b' cannot be a folder's name: '>' is not allowed|--title A|--folder a>b"
  "folder-space|64|ok|--folder 'App ' cannot.*last space|--folder App "
  "scope-bad|64|ok|--scope admin: give user \\(the default\\) or machine|--scope admin"
  "dir-relative|64|ok|--dir my app: it is not an absolute path|--dir my app"
  "dir-root|64|ok|--dir C:\\\\: it is a drive's root|--dir C:\\"
  "dir-variable-root|64|ok|--dir %SystemDrive%\\\\: it is a drive's root|--dir %SystemDrive%\\"
  "names|3|names|12 items cannot be installed; rename them in the archive"
  "parent|3|parent|item 'a/../../evil.txt' cannot be installed on Windows: '..' would leave the destination"
  "unnamed|3|unnamed|cannot be installed on Windows: a file without a name"
  "file183|0|file183|wrote"
  "file184|3|file184|1 item is too long for Windows below the default folder"
  "file184-machine|0|file184|wrote|--scope machine"
  "folder172|0|folder172|wrote"
  "folder173|3|folder173|longest: 'g{100}/g{72}', 173 characters \\(a folder's path\\)"
  "folder173-machine|0|folder173|wrote|--scope machine"
  "file234-machine|3|file234|budget: 233 characters for a file's path in the archive \\(258 for the whole path\\), 222 for a folder's \\(247\\)|--scope machine"
  "file234-dir|0|file234|wrote|--dir C:\\T"
  "dir-unknown|0|ok|warning: --dir names %MYROOT%, which Windows does not set|--dir %MYROOT%\\T"
  "dir-program-files|0|ok|warning: --dir %ProgramFiles%\\\\T is writable only with administrator rights.*--scope machine|--dir %ProgramFiles%\\T"
  "dir-profile-machine|0|ok|warning: --dir %LOCALAPPDATA%\\\\T lies in a user's profile|--scope machine|--dir %LOCALAPPDATA%\\T"
  "case|0|case|warning: 'Bin' and 'bin' differ only in case.*|"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name expected payload pattern rest <<<"$row"
  options=()
  # The options after the message: "--opt value" fields, split at the first space.
  IFS='|' read -r -a fields <<<"$rest"
  for field in "${fields[@]}"; do
    [[ -z $field ]] && continue
    options+=("${field%% *}")
    [[ $field == *" "* ]] && options+=("${field#* }")
  done
  make "$name" "$expected" "$payload" "${options[@]}" && says "$name" "$pattern"
done

# Every refused name is named, with its reason; the good one is not.
for item in "docs/aux.txt'.*'aux.txt' names a device" "docs/notes: draft.txt'.*colon" \
    "docs/what\\?.txt'.*'\\?' is not allowed" "docs/a\\*b.txt'" "docs/x<y>.txt'.*'<'" \
    "docs/p\\|q.txt'" "docs/\"q\".txt'" "docs/tab.name.txt'.*control character" "docs/COM1'" \
    "docs/conout\\$.log'" "lpt9.dir/x.txt'.*'lpt9.dir' names a device"; do
  says names "^unpack7z: item '$item"
done
grep -q "fine.txt" "$work/names.log" && fail "names: a good name was refused" || pass
says case "'docs/(Read|READ).txt' and 'docs/(READ|Read).txt' differ only in case"
says file184 "folder: %LOCALAPPDATA%\\\\Programs\\\\T, 74 characters on Windows"
says file184 "longest: 'd/f{182}', 184 characters \\(a file's path\\)"

# --- what is written --------------------------------------------------------------
run_stored='bin/My App.exe'
((windows_stub)) && run_stored='bin\\My App.exe'  # as the configuration escapes it
make user 0 ok --title "My App" --run 'BIN\my app.EXE' && {
  same "user: dir" "$(config user dir)" '%LOCALAPPDATA%\\Programs\\My App'
  same "user: scope" "$(config user scope)" user
  same "user: the item --run names, as the archive spells it" "$(config user run)" "$run_stored"
}
make machine 0 ok --title "AC/DC Player" --folder "AC-DC Player" --scope machine \
    --run "docs/../bin//My App.exe" && {
  same "machine: dir" "$(config machine dir)" '%ProgramFiles%\\AC-DC Player'
  same "machine: folder" "$(config machine folder)" "AC-DC Player"
  same "machine: title" "$(config machine title)" "AC/DC Player"
}
make given-dir 0 ok --scope machine --dir 'D:\Apps\T' && same "--dir" "$(config given-dir dir)" 'D:\\Apps\\T'

# --- the manifest, read back from the resources of the made file ---------------------
manifest() { # FILE: the RT_MANIFEST resource's text
  llvm-readobj --coff-resources "$1" | sed -n '/Type: MANIFEST/,/^ *)/p' |
    sed -n 's/^ *[0-9A-F]\{4\}: \([0-9A-F ]*\) *|.*/\1/p' | tr -d ' \n' | perl -ne 'print pack("H*", $_)'
}
level() { manifest "$1" | grep -o '<requestedExecutionLevel level="[A-Za-z]*" *uiAccess' | sed 's/.*level="\([A-Za-z]*\)".*/\1/'; }
if ((windows_stub)) && command -v llvm-readobj >/dev/null; then
  same "user scope's manifest" "$(level "$work/user.exe")" asInvoker
  same "machine scope's manifest" "$(level "$work/machine.exe")" requireAdministrator
  manifest "$work/machine.exe" | grep -q '</assembly>' && pass || fail "machine: the manifest is cut"
  # The level is rewritten in place: the stub's image keeps its length and
  # differs from the stub only there, and the configuration follows it.
  stub_size=$(stat -c %s "$stub")
  changed=$(cmp -l "$stub" <(head -c "$stub_size" "$work/machine.exe") | wc -l)
  ((changed > 0 && changed <= 28)) && pass || fail "machine: $changed bytes of the stub changed"
  same "machine: the configuration after the stub" \
    "$(tail -c +$((stub_size + 1)) "$work/machine.exe" | head -c 8)" U7zSetup
  # A stub whose manifest has no slot is refused.
  sed 's/level="asInvoker"           /level="asInvoker"uiAccess=""/' "$stub" >"$work/noslot-stub.exe"
  "$unpack7z" --make-setup "$work/noslot.exe" --title T --stub "$work/noslot-stub.exe" \
    "$work/ok.7z" >"$work/noslot.log" 2>&1
  same "stub without the slot: exit" $? 64
  says noslot "its manifest has no room for the execution level"
elif ((windows_stub)); then
  echo "SKIP: the manifest checks (no llvm-readobj)"
fi

# --- a user-scope setup installs into %LOCALAPPDATA%\Programs\<folder> ----------------
if [[ -n $runner ]]; then
  prefix=$(sed -n "s/^export WINEPREFIX='\([^']*\)'.*/\1/p" "$runner")
  rm -rf "$prefix"/drive_c/users/*/AppData/Local/Programs/"My App"
  "$runner" "$work/user.exe" /S >"$work/user-install.log" 2>&1 </dev/null
  same "user scope, /S without /D=: exit" $? 0
  installed=$(find "$prefix/drive_c/users" -path "*/AppData/Local/Programs/My App/bin/My App.exe" | head -n1)
  [[ -n $installed ]] && pass || fail "user scope: nothing in %LOCALAPPDATA%\\Programs\\My App: $(cat "$work/user-install.log")"
  rm -rf "$prefix"/drive_c/users/*/AppData/Local/Programs/"My App"
fi

echo "make-setup: $passes passed, $failures failed"
((failures == 0))
