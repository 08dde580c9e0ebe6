#!/bin/bash
# scripts/update_screenshots.sh: the guides' screenshots, from the last test run.
#
#   bash scripts/update_screenshots.sh
#
# scripts/test.sh saves the setup window's pages (tests/setup/window_test.sh)
# and the NSIS install-files page (tests/nsis/nsis_test.sh) under out/. This
# copies the ones the guides show into docs/images/, under the names the
# guides use: the window as the x64 stub draws it under wine64, and the
# NSIS page of an x86-unicode installer under wine32. Run it after a change
# that alters what those windows show, and commit the images with it.
# Environment: UNPACK7Z_OUT (default <repo>/out).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${UNPACK7Z_OUT:-$root/out}
images=$root/docs/images

# source (under out/) -> the name in docs/images
pairs=(
  "setup-window-win64/screenshots/1-destination.png:destination.png"
  "setup-window-win64/screenshots/2-progress.png:progress.png"
  "setup-window-win64/screenshots/3-end.png:end.png"
  "setup-window-win64/screenshots/8-in-use.png:failure.png"
  "nsis-win32/screenshots/install-page.png:nsis-install-page.png"
)
missing=0
for pair in "${pairs[@]}"; do
  source=$out/${pair%%:*}
  target=$images/${pair##*:}
  if [[ -f $source ]]; then
    cp "$source" "$target"
    echo "$target <- $source"
  else
    echo "missing: $source (run bash scripts/test.sh first)" >&2
    missing=1
  fi
done
exit $missing
