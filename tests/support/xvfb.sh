# Sourced by the tests that drive a window under Xvfb.
#
# start_xvfb LOG FIRST LAST: starts an X server on the first free display
# number from FIRST to LAST (tests running side by side take different
# ranges), logging to LOG; sets `display` (":N") and `xvfb` (its process
# id) in the caller. False when none started.
start_xvfb() {
  local log=$1 n
  for n in $(seq "$2" "$3"); do
    [[ -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$log" 2>&1 &
    xvfb=$!
    sleep 1
    if kill -0 "$xvfb" 2>/dev/null; then
      display=":$n"
      return 0
    fi
  done
  return 1
}
