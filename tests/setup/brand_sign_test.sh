#!/bin/bash
# The author's icon and version in a setup program, and signed setup
# programs, as an author makes and ships them:
# - `--make-setup --icon --version --company --copyright --description`:
#   the resources read back with icoutils (wrestool, icotool) and through
#   the system's own functions (brand_probe under Wine), the manifest kept
#   byte for byte, the image still laid out (alignment, image size,
#   checksum), and the program still installs; files that are not icons and
#   bad versions are refused (exit 64) and nothing is written;
# - signing with osslsigncode and a certificate made here with openssl: the
#   plain and the branded setup program verify, `unpack7z --list` and the
#   command still read them, they install silently and in the window
#   (Xvfb, xdotool); a signed stub is refused with its own message.
#
#   brand_sign_test.sh UNPACK7Z STUB.exe RUNNER PROBE.exe WORKDIR
#
# RUNNER is a Wine wrapper such as wine64-run.sh; PROBE the brand_probe.exe
# of the same build.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/xvfb.sh"
unpack7z=$1
stub=$2
runner=$3
probe=$4
work=$5
rm -rf "$work" && mkdir -p "$work"
work=$(realpath "$work") unpack7z=$(realpath "$unpack7z") stub=$(realpath "$stub")
runner=$(realpath "$runner") probe=$(realpath "$probe")

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
check() { # NAME COMMAND...: passes when the command succeeds
  local name=$1
  shift
  if "$@"; then pass; else fail "$name"; fi
}
winpath() { echo "Z:${1//\//\\}"; }
for tool in wrestool icotool osslsigncode openssl convert python3; do
  command -v $tool >/dev/null ||
    { echo "FAIL: $tool is missing (icoutils, osslsigncode, openssl, imagemagick)"; exit 1; }
done

# --- payload, icon, certificate ------------------------------------------------------
payload=$work/payload
mkdir -p "$payload/bin" "$payload/docs"
printf 'app\n' >"$payload/bin/app.txt"
printf 'Grüße\n' >"$payload/docs/grüße.txt"
for i in $(seq 1 5); do printf 'line %d\n' $(seq 1 500) >"$payload/docs/part$i.txt"; done
(cd "$payload" && 7zz a -t7z -bd -bso0 -bsp0 "$work/payload.7z" .) || { echo "FAIL: 7zz a"; exit 1; }
7zz x -bd -bso0 -bsp0 -o"$work/payload.ref" "$work/payload.7z" >/dev/null

convert -size 64x64 xc:white -fill '#2060c0' -draw 'circle 32,32 32,6' \
  -define icon:auto-resize=64,48,32,16 "$work/app.ico" || { echo "FAIL: convert"; exit 1; }
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=unpack7z test signer" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" \
  >/dev/null 2>&1 || { echo "FAIL: openssl req"; exit 1; }

title="Brand Test Grüße"
make_setup() { # OUT [options]
  local out=$1
  shift
  "$unpack7z" --make-setup "$out" --title "$title" --stub "$stub" "$@" "$work/payload.7z" \
    >"$out.log" 2>&1
}
brand=(--icon "$work/app.ico" --version 1.2.3.4 --company "ACME Grüße Ltd"
       --copyright "© 2027 ACME" --description "Brand test setup")
make_setup "$work/plain.exe" || fail "make-setup plain: $(cat "$work/plain.exe.log")"
make_setup "$work/branded.exe" "${brand[@]}" || fail "make-setup branded: $(cat "$work/branded.exe.log")"

# --- the resources read back ---------------------------------------------------------
wrestool -l "$work/branded.exe" >"$work/resources.txt" 2>&1
kinds=$(sed -E 's/^--type=([0-9]+) --name=([0-9]+).*/\1\/\2/' "$work/resources.txt" | tr '\n' ' ')
[[ $kinds == "3/1 3/2 3/3 3/4 14/1 16/1 24/1 " ]] && pass ||
  fail "resources: '$kinds', expected 4 icons, a group, a version, the manifest: $(cat "$work/resources.txt")"
wrestool -x --raw --type=24 "$work/plain.exe" >"$work/plain.manifest"
wrestool -x --raw --type=24 "$work/branded.exe" >"$work/branded.manifest"
[[ -s $work/plain.manifest ]] && cmp -s "$work/plain.manifest" "$work/branded.manifest" && pass ||
  fail "the manifest changed"
# Every size of the icon file, image for image.
mkdir -p "$work/back" "$work/ico-in" "$work/ico-out"
wrestool -x --type=group_icon "$work/branded.exe" >"$work/back/app.ico"
[[ "$(icotool -l "$work/app.ico")" == "$(icotool -l "$work/back/app.ico")" ]] && pass ||
  fail "icon sizes: $(icotool -l "$work/back/app.ico" 2>&1)"
icotool -x -o "$work/ico-in" "$work/app.ico" && icotool -x -o "$work/ico-out" "$work/back/app.ico"
check "icon images differ" diff -r "$work/ico-in" "$work/ico-out"

# What Explorer and the UAC prompt read, through the system's functions.
probe_expected="icon_groups=1
icon_images=4
icon32=ok
version=1.2.3.4
ProductName=$title
CompanyName=ACME Grüße Ltd
FileDescription=Brand test setup
LegalCopyright=© 2027 ACME
FileVersion=1.2.3.4
ProductVersion=1.2.3.4"
check_probe() { # NAME SETUP
  local got
  got=$("$runner" "$probe" "$(winpath "$2")" 2>/dev/null | tr -d '\r')
  [[ $got == "$probe_expected" ]] && pass || fail "$1: the system reads: $got"
}
check_probe "branded" "$work/branded.exe"

# The image stays laid out as the loader wants it, and its checksum is the
# whole file's.
pe_layout() {
  python3 - "$1" <<'EOF'
import struct, sys
d = open(sys.argv[1], 'rb').read()
pe = struct.unpack_from('<I', d, 0x3C)[0]
sections, optsize = struct.unpack_from('<H', d, pe + 6)[0], struct.unpack_from('<H', d, pe + 20)[0]
opt = pe + 24
magic = struct.unpack_from('<H', d, opt)[0]
salign, falign = struct.unpack_from('<II', d, opt + 32)
image_size, headers, checksum = struct.unpack_from('<III', d, opt + 56)
dirs = opt + (96 if magic == 0x10B else 112)
rsrc_rva, rsrc_size = struct.unpack_from('<II', d, dirs + 16)
reloc_rva, reloc_size = struct.unpack_from('<II', d, dirs + 40)
def fail(why): print(why); sys.exit(1)
end_va, end_raw, names = (headers + salign - 1) // salign * salign, headers, {}
for s in range(sections):
    h = opt + optsize + 40 * s
    name = d[h:h + 8].rstrip(b'\0').decode()
    vsize, va, rsize, rptr = struct.unpack_from('<IIII', d, h + 8)
    names[name] = (va, vsize)
    # The loader maps the sections one after the other, with no gap.
    if va != end_va: fail(f'{name}: address {va:#x}, the previous section ends at {end_va:#x}')
    if rsize and (rptr % falign or rsize % falign or rptr < end_raw):
        fail(f'{name}: file data {rptr:#x}+{rsize:#x} not aligned or overlapping')
    end_va = va + (vsize + salign - 1) // salign * salign
    if rsize: end_raw = rptr + rsize
if image_size != end_va: fail(f'SizeOfImage {image_size:#x}, sections end at {end_va:#x}')
if (rsrc_rva, rsrc_size) != names['.rsrc']: fail('the resource directory is not the .rsrc section')
if reloc_size and not names['.reloc'][0] <= reloc_rva < names['.reloc'][0] + names['.reloc'][1]:
    fail('the relocation directory is outside .reloc')
body = d[:opt + 64] + b'\0' * 4 + d[opt + 68:]
body += b'\0' * (len(body) % 2)
total = 0
for (word,) in struct.iter_unpack('<H', body):
    total = (total & 0xFFFF) + (total >> 16) + word
while total >> 16: total = (total & 0xFFFF) + (total >> 16)
if checksum != total + len(d): fail(f'checksum {checksum:#x}, the file sums to {total + len(d):#x}')
EOF
}
for setup in plain branded; do
  why=$(pe_layout "$work/$setup.exe") && pass || fail "$setup.exe's image: $why"
done

# --- refusals: not an icon, a bad version -------------------------------------------
printf 'just text\n' >"$work/text.ico"
convert -size 16x16 xc:red "png:$work/png.ico"
head -c 100 "$work/app.ico" >"$work/cut.ico"
: >"$work/empty.ico"
refuse() { # NAME PATTERN [options]
  local name=$1 pattern=$2
  shift 2
  make_setup "$work/refused.exe" "$@"
  local rc=$?
  [[ $rc -eq 64 ]] && pass || fail "$name: exit $rc, expected 64"
  grep -q -- "$pattern" "$work/refused.exe.log" && pass ||
    fail "$name: no '$pattern' in: $(cat "$work/refused.exe.log")"
  [[ ! -e $work/refused.exe ]] && pass || fail "$name: the setup program was written"
  rm -f "$work/refused.exe"
}
for bad in text png cut empty; do
  refuse "$bad.ico" "$bad.ico is not an icon file (.ico)" --icon "$work/$bad.ico"
done
refuse "missing icon" "cannot read the icon" --icon "$work/none.ico"
# The Linux console stub beside the command has no resources to brand.
if [[ -x $(dirname "$unpack7z")/setup-stub ]]; then
  refuse "Linux stub" "need a Windows stub" --icon "$work/app.ico" --stub "$(dirname "$unpack7z")/setup-stub"
fi
for version in 1.2.3.4.5 65536 1.x ""; do
  refuse "version '$version'" "the version is not" --version "$version"
done

# --- the branded program runs --------------------------------------------------------
install() { # NAME SETUP
  local dest=$work/dest-$1
  "$runner" "$2" /S "/D=$(winpath "$dest")" >"$work/$1.stdout" 2>"$work/$1.stderr" </dev/null
  local rc=$?
  [[ $rc -eq 0 ]] && pass || fail "$1: silent install exit $rc: $(cat "$work/$1.stderr")"
  diff -r "$dest" "$work/payload.ref" >/dev/null 2>&1 && pass ||
    fail "$1: the tree differs from 7zz x"
}
install branded "$work/branded.exe"

# --- signing -------------------------------------------------------------------------
sign() { # IN OUT
  osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "$title" -h sha256 \
    -in "$1" -out "$2" >"$2.log" 2>&1
}
for setup in plain branded; do
  signed=$work/$setup-signed.exe
  sign "$work/$setup.exe" "$signed" || { fail "signing $setup.exe: $(cat "$signed.log")"; continue; }
  osslsigncode verify -CAfile "$work/cert.pem" "$signed" >"$signed.verify" 2>&1 && pass ||
    fail "osslsigncode verify $setup-signed.exe: $(tail -5 "$signed.verify")"
  # The signature lies after the archive: the command still finds and reads it.
  "$unpack7z" --list "$signed" >"$signed.list" 2>&1 && grep -q 'docs/grüße.txt' "$signed.list" &&
    pass || fail "unpack7z --list $setup-signed.exe: $(cat "$signed.list")"
  "$unpack7z" --quiet "$signed" "$work/extract-$setup" >/dev/null 2>&1 &&
    diff -r "$work/extract-$setup" "$work/payload.ref" >/dev/null && pass ||
    fail "unpack7z extracting $setup-signed.exe"
  install "$setup-signed" "$signed"
done
check_probe "branded and signed" "$work/branded-signed.exe"

# A signed stub: what --make-setup appends would break its signature.
sign "$stub" "$work/signed-stub.exe" || fail "signing the stub: $(cat "$work/signed-stub.exe.log")"
"$unpack7z" --make-setup "$work/from-signed.exe" --title "$title" --stub "$work/signed-stub.exe" \
  "$work/payload.7z" >"$work/from-signed.log" 2>&1
rc=$?
[[ $rc -eq 64 ]] && pass || fail "signed stub: exit $rc, expected 64"
grep -qx 'unpack7z: the stub is signed; sign the finished setup program instead' \
  "$work/from-signed.log" && pass || fail "signed stub: $(cat "$work/from-signed.log")"
[[ ! -e $work/from-signed.exe ]] && pass || fail "signed stub: a setup program was written"

# --- the signed program in its window ------------------------------------------------
window_install() {
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null ||
    { fail "Xvfb or xdotool is missing"; return; }
  local display= xvfb= n
  start_xvfb "$work/xvfb.log" 121 150
  [[ -n $display ]] || { fail "Xvfb did not start"; return; }
  local dest="$work/window dest"
  DISPLAY=$display "$runner" "$work/branded-signed.exe" >"$work/window.log" 2>&1 &
  local setup_pid=$!
  local window
  window=$(DISPLAY=$display timeout 90 xdotool search --sync --onlyvisible --name "^$title\$" \
    2>/dev/null | head -n1)
  if [[ -z $window ]]; then
    fail "the signed setup program showed no window titled '$title'"
  else
    DISPLAY=$display xdotool windowfocus --sync "$window" 2>/dev/null
    sleep 1
    DISPLAY=$display xdotool type --delay 15 "$(winpath "$dest")"
    DISPLAY=$display xdotool key Return
    local deadline=$((SECONDS + 90))
    until diff -r "$dest" "$work/payload.ref" >/dev/null 2>&1 || ((SECONDS > deadline)); do sleep 0.5; done
    diff -r "$dest" "$work/payload.ref" >/dev/null 2>&1 && pass ||
      fail "the signed setup program's window: the tree differs from 7zz x"
    sleep 1
    DISPLAY=$display xdotool key Return  # Finish
    deadline=$((SECONDS + 60))
    while kill -0 $setup_pid 2>/dev/null && ((SECONDS < deadline)); do sleep 0.3; done
  fi
  if kill -0 $setup_pid 2>/dev/null; then
    fail "the signed setup program did not end"
    kill $setup_pid 2>/dev/null
  else
    wait $setup_pid
    local rc=$?
    [[ -z $window || $rc -eq 0 ]] && pass || fail "the signed setup program's window: exit $rc"
  fi
  kill $xvfb 2>/dev/null
  wait $xvfb 2>/dev/null
}
window_install

echo "brand and sign: $passes passed, $failures failed"
((failures == 0))
