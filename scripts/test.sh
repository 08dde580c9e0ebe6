#!/bin/bash
# scripts/test.sh: the one test command.
#
# On Debian 12 (as root) it installs whatever is missing, then builds the
# three targets and runs every test:
#   out/linux       Linux x86-64, RelWithDebInfo: libunpack7z.so, tests run natively
#   out/linux-asan  Linux x86-64 with ASan and UBSan: tests run natively
#   out/linux-tsan  Linux x86-64 with ThreadSanitizer: the tests of threads, of allocation
#                   failures and the extraction of every fixture
#   out/win32       Windows 32-bit, the product: unpack7z.dll, tests run under wine32
#   out/win64       Windows 64-bit: unpack7z.dll, tests run under wine64
# and then the setup program's installs and window under Wine (out/setup-*),
# and the NSIS plugin in real installers under Wine (out/nsis-*).
# The test archives are made once, in out/fixtures, and shared by all.
#
# Environment: UNPACK7Z_OUT (default <repo>/out), UNPACK7Z_JOBS (default: the number of CPUs).
# Exits non-zero when anything failed to build or a test failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${UNPACK7Z_OUT:-$root/out}
jobs=${UNPACK7Z_JOBS:-$(nproc)}
export LC_ALL=C.UTF-8
export CTEST_OUTPUT_ON_FAILURE=1

# --- tools ---------------------------------------------------------------------

packages=(cmake ninja-build g++ 7zip libarchive-tools g++-mingw-w64-i686-posix
          g++-mingw-w64-x86-64-posix wine64 liblzma-dev googletest libgtest-dev
          libbenchmark-dev hyperfine time clang libclang-rt-14-dev lld llvm
          python3-py7zr xvfb xdotool imagemagick qemu-user icoutils osslsigncode openssl
          nsis nsis-pluginapi python3-tk)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages and not root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}" || exit 1
fi

wine_dir=/usr/lib/wine

# The 32-bit Wine loader comes from the i386 architecture's wine32 package.
if ! dpkg-query -W -f='${db:Status-Status}' wine32:i386 2>/dev/null | grep -qx installed; then
  echo "== installing: wine32 (i386)"
  if [[ $(id -u) -ne 0 ]]; then
    echo "wine32 missing and not root: dpkg --add-architecture i386 && apt-get update" \
      "&& apt-get install wine32" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386 && apt-get update -q &&
    apt-get install -y -q --no-install-recommends wine32 || exit 1
fi

# --- stages --------------------------------------------------------------------

stage_lines=()
failed_stages=()
skipped_stages=()
total_passed=0
total_failed=0
total_skipped=0
started=$SECONDS

# stage NAME COMMAND...: runs one step, records its time and outcome.
stage() {
  local name=$1
  shift
  local begin=$SECONDS
  echo
  echo "== $name"
  "$@"
  local rc=$?
  local outcome=ok
  if ((rc != 0)); then
    outcome="FAILED (exit $rc)"
    failed_stages+=("$name")
  fi
  stage_lines+=("$(printf '%-22s %5d s  %s' "$name" $((SECONDS - begin)) "$outcome")")
  return $rc
}

configure_and_build() { # dir cmake-arguments...
  local dir=$1
  shift
  local generator=()
  if command -v ninja >/dev/null; then
    # Keep the generator of an existing build directory.
    if [[ ! -f $dir/CMakeCache.txt ]] || grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' \
        "$dir/CMakeCache.txt"; then
      generator=(-G Ninja)
    fi
  fi
  cmake -S "$root" -B "$dir" "${generator[@]}" -DUNPACK7Z_FIXTURES_DIR="$out/fixtures" "$@" &&
    cmake --build "$dir" -j "$jobs"
}

# run_ctest NAME DIR [CTEST-ARGS...]: runs a build directory's tests and adds
# up the counts from CTest's summary.
run_ctest() {
  local name=$1 dir=$2
  shift 2
  local log="$out/logs/ctest-$name.log"
  mkdir -p "$out/logs"
  ctest --test-dir "$dir" -j "$jobs" --timeout 300 "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1)
  if [[ -z $summary ]]; then
    echo "no CTest summary for $name" >&2
    return 1
  fi
  local failed total skipped
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  total_passed=$((total_passed + total - failed - skipped))
  return $rc
}

# The wineserver of a build's prefix (win32 or win64) with the given option,
# when there is one.
wineserver_of_prefix() {
  local build=$1
  shift
  if [[ -x $wine_dir/wineserver && -d $out/$build/wine-prefix ]]; then
    WINEPREFIX="$out/$build/wine-prefix" "$wine_dir/wineserver" "$@" 2>/dev/null || true
  fi
}
# A wine program started while the prefix's wineserver is shutting down (it
# lingers a few seconds after its last client) can fail before it runs, so
# the Windows tests run against one server kept alive (-p) for the whole stage.
#
# The first program under a new server starts Wine's own services
# (winedevice.exe and the rest), which inherit that program's output and
# keep it open while the server lives. Were that program a test, CTest would
# wait for its output to end until the time limit (300 s), though the test
# itself ended at once, and pass it on the repeat. So wineboot starts them
# first, its output going nowhere, under a time limit of its own.
start_wineserver() {
  wineserver_of_prefix "$1" -p
  [[ -d $out/$1/wine-prefix ]] || return 0
  WINEPREFIX="$out/$1/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' \
    timeout 120 "$wine_dir/wine64" wineboot </dev/null >/dev/null 2>&1
  return 0
}
# Sets a build's prefix up before anything runs in it (the tests' discovery
# at build time, then the tests), so that no test spends its time limit on
# it: a new prefix's first start may ask to install Mono and Gecko, with no
# display to answer. Both are turned off, and wineboot runs under a time
# limit of its own. The 32-bit loader runs in a 64-bit prefix, which wine64
# makes. The Windows tests' run scripts still make a prefix that is missing.
setup_wine_prefix() {
  local prefix=$out/$1/wine-prefix
  [[ -x $wine_dir/wine64 ]] || return 0
  mkdir -p "$out/$1"
  WINEPREFIX=$prefix WINEDEBUG=-all LC_ALL=C.UTF-8 WINEDLLOVERRIDES='mscoree,mshtml=' \
    timeout 240 "$wine_dir/wine64" wineboot --init >/dev/null 2>&1
  local rc=$?
  WINEPREFIX=$prefix timeout 60 "$wine_dir/wineserver" -w 2>/dev/null
  echo "$prefix: wineboot exit $rc"
  return 0
}
setup_wine_prefixes() {
  setup_wine_prefix win64
  if can_run_32bit; then setup_wine_prefix win32; fi
}
stop_wineservers() {
  wineserver_of_prefix win32 -k
  wineserver_of_prefix win64 -k
}
trap stop_wineservers EXIT

# Whether this kernel runs 32-bit programs at all (some kernels are built or
# booted without it): the 32-bit Wine loader answers --version, or not.
can_run_32bit() { "$wine_dir/wine" --version >/dev/null 2>&1; }
skip_stage() { # name reason
  echo
  echo "== $1"
  echo "skipped: $2"
  stage_lines+=("$(printf '%-22s %5s    %s' "$1" - "skipped ($2)")")
  skipped_stages+=("$1")
}

stage "wine prefixes" setup_wine_prefixes
built_linux=0 built_asan=0 built_tsan=0 built_win32=0 built_win64=0
stage "build linux" configure_and_build "$out/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  built_linux=1
stage "build linux-asan" configure_and_build "$out/linux-asan" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DUNPACK7Z_SANITIZE=ON && built_asan=1
stage "build linux-tsan" configure_and_build "$out/linux-tsan" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DUNPACK7Z_TSAN=ON && built_tsan=1
stage "build win32" configure_and_build "$out/win32" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" && built_win32=1
stage "build win64" configure_and_build "$out/win64" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" && built_win64=1

# Where the bytes of the i686 DLL and stub go: per room of src/, the largest
# symbols, and what the C++ runtime and libgcc bring (from the link maps).
image_sizes() {
  python3 "$root/scripts/size_report.py" "$out/win32/unpack7z.dll.map" \
    "$out/win32/setup-stub.exe.map" | tee "$out/logs/image-sizes.txt"
}
((built_win32)) && mkdir -p "$out/logs" && stage "image sizes" image_sizes

((built_linux)) && stage "test linux" run_ctest linux "$out/linux"
((built_asan)) && stage "test linux-asan" run_ctest linux-asan "$out/linux-asan"
((built_tsan)) && stage "test linux-tsan" run_ctest linux-tsan "$out/linux-tsan" \
  -R 'Concurrency\.|FolderDecoder\.|HandOff\.|AllocationFailure\.|ExtractsLike7zz\.|DecodeAhead|Bzip2Stage\.|Lzma2Stage\.'
# The i686 tests, the command and the host programs under wine32, with the
# same second run as the Win64 stage below.
if ((built_win32)); then
  if can_run_32bit; then
    start_wineserver win32
    stage "test win32 (wine32)" run_ctest win32 "$out/win32" --repeat until-pass:2
    wineserver_of_prefix win32 -k
  else
    skip_stage "test win32 (wine32)" "this kernel cannot run 32-bit programs"
    stage "test win32 (checks)" run_ctest win32 "$out/win32"
  fi
fi
# Now and then a wine process dies or hangs before the test program's first
# line (seen about once in a few hundred launches, never on a second try):
# each Win64 test gets a second run if the first fails; a real failure fails
# twice.
((built_win64)) && start_wineserver win64 && stage "test win64 (wine64)" run_ctest win64 \
  "$out/win64" --repeat until-pass:2
stop_wineservers

# The Windows release zip, and a host built against it with both MinGW
# compilers and run under wine64 and wine32 (tests/install/), in the Win64
# tests' prefix (a new one takes minutes).
windows_zip_check() {
  bash "$root/scripts/package.sh" "$out/win32" "$out/win64" &&
    UNPACK7Z_WINEPREFIX="$out/win64/wine-prefix" bash "$root/tests/install/check_windows_zip.sh" "$out"/package/unpack7z-*-windows.zip \
      "$out/fixtures" "$out/zip-check"
}
((built_win32 && built_win64)) && stage "windows zip (wine)" windows_zip_check
# Hosts as Visual Studio builds them (clang and lld-link for the MSVC ABI, x86
# with /SAFESEH) against that zip, under wine64 and wine32 (tests/install/).
msvc_hosts_check() {
  UNPACK7Z_WINEPREFIX="$out/win64/wine-prefix" bash "$root/tests/install/check_msvc_hosts.sh" \
    "$out"/package/unpack7z-*-windows.zip "$out/fixtures" "$out/msvc-hosts"
}
((built_win32 && built_win64)) && stage "msvc hosts (wine)" msvc_hosts_check

# The setup program (setup/): setup.exe made by the Linux command around
# each Windows stub, installing silently under wine64 and wine32, and its
# window run under Xvfb and driven with xdotool. The screenshots of the
# window's pages land in out/setup-window-*/screenshots.
setup_silent() { # build wine-name
  bash "$root/tests/setup/silent_install_test.sh" "$out/linux/unpack7z" \
    "$out/$1/setup-stub.exe" "$out/setup-silent-$1" "$out/$1/$2-run.sh"
}
setup_make() { # build wine-name
  bash "$root/tests/setup/make_setup_test.sh" "$out/linux/unpack7z" "$out/$1/setup-stub.exe" \
    "$out/setup-make-$1" "$out/$1/$2-run.sh"
}
# DLLs planted beside the setup program, with native DLLs preferred.
setup_planted_dlls() { # build wine-name
  bash "$root/tests/setup/planted_dll_test.sh" "$out/linux/unpack7z" "$out/$1/setup-stub.exe" \
    "$out/$1/$2-run.sh" "$out/setup-dlls-$1"
}
setup_window() { # build wine-name
  bash "$root/tests/setup/window_test.sh" "$out/linux/unpack7z" "$out/$1/setup-stub.exe" \
    "$out/$1/$2-run.sh" "$out/setup-window-$1"
}
# A setup program that runs an installer from a temporary folder.
setup_temp_run() { # build wine-name
  bash "$root/tests/setup/temp_run_test.sh" "$out/linux/unpack7z" "$out/$1/setup-stub.exe" \
    "$out/$1/$2-run.sh" "$out/setup-temp-run-$1"
}
# The author's icon and version, and signed setup programs (osslsigncode).
setup_brand() { # build wine-name
  bash "$root/tests/setup/brand_sign_test.sh" "$out/linux/unpack7z" "$out/$1/setup-stub.exe" \
    "$out/$1/$2-run.sh" "$out/$1/brand_probe.exe" "$out/setup-brand-$1"
}
if ((built_linux && built_win64)); then
  start_wineserver win64
  stage "setup silent (wine64)" setup_silent win64 wine64
  stage "setup make (wine64)" setup_make win64 wine64
  stage "setup DLLs (wine64)" setup_planted_dlls win64 wine64
  stage "setup window (wine64)" setup_window win64 wine64
  stage "setup brand (wine64)" setup_brand win64 wine64
  stage "setup temp-run (wine64)" setup_temp_run win64 wine64
  wineserver_of_prefix win64 -k
fi
if ((built_linux && built_win32)); then
  if can_run_32bit; then
    start_wineserver win32
    stage "setup silent (wine32)" setup_silent win32 wine32
    stage "setup make (wine32)" setup_make win32 wine32
    stage "setup DLLs (wine32)" setup_planted_dlls win32 wine32
    stage "setup window (wine32)" setup_window win32 wine32
    stage "setup brand (wine32)" setup_brand win32 wine32
    stage "setup temp-run (wine32)" setup_temp_run win32 wine32
    wineserver_of_prefix win32 -k
  else
    skip_stage "setup silent (wine32)" "this kernel cannot run 32-bit programs"
    skip_stage "setup make (wine32)" "this kernel cannot run 32-bit programs"
    skip_stage "setup DLLs (wine32)" "this kernel cannot run 32-bit programs"
    skip_stage "setup window (wine32)" "this kernel cannot run 32-bit programs"
    skip_stage "setup brand (wine32)" "this kernel cannot run 32-bit programs"
    skip_stage "setup temp-run (wine32)" "this kernel cannot run 32-bit programs"
  fi
fi

# The NSIS plugin (nsis/) in installers made with makensis, silent and in
# their window under Xvfb, under wine64 (amd64-unicode) and wine32
# (x86-unicode). The page's screenshot lands in out/nsis-*/screenshots.
nsis_plugin() { # build wine-name target
  bash "$root/tests/nsis/nsis_test.sh" "$3" "$out/$1/nsis/nsUnpack7z.dll" \
    "$out/$1/nsis/nsis_page_probe.exe" "$out/$1/$2-run.sh" "$out/nsis-$1"
}
if ((built_win64)); then
  start_wineserver win64
  stage "nsis plugin (wine64)" nsis_plugin win64 wine64 amd64-unicode
  wineserver_of_prefix win64 -k
fi
if ((built_win32)); then
  if can_run_32bit; then
    start_wineserver win32
    stage "nsis plugin (wine32)" nsis_plugin win32 wine32 x86-unicode
    wineserver_of_prefix win32 -k
  else
    skip_stage "nsis plugin (wine32)" "this kernel cannot run 32-bit programs"
  fi
fi

echo
echo "== artifacts"
for artifact in linux/libunpack7z.so win32/unpack7z.dll win64/unpack7z.dll \
    win32/setup-stub.exe win64/setup-stub.exe win32/nsis/nsUnpack7z.dll win64/nsis/nsUnpack7z.dll; do
  [[ -f $out/$artifact ]] && echo "$out/$artifact"
done
for screenshot in "$out"/setup-window-*/screenshots/*.png "$out"/nsis-*/screenshots/*.png; do
  [[ -f $screenshot ]] && echo "$screenshot"
done
echo
echo "== stages"
printf '%s\n' "${stage_lines[@]}"
printf '%-22s %5d s\n' "total" $((SECONDS - started))
if ((${#failed_stages[@]})); then
  echo "failed: ${failed_stages[*]}"
fi
if ((${#skipped_stages[@]})); then
  echo "skipped: ${skipped_stages[*]}"
fi
echo
if ((total_skipped)); then
  echo "tests: $total_passed passed, $total_failed failed, $total_skipped skipped"
else
  echo "tests: $total_passed passed, $total_failed failed"
fi
((${#failed_stages[@]} == 0))
