#!/usr/bin/env bash
# Starts tillerwise-beta under a virtual display with a home folder of its own, waits until the
# start-up refresh has stored its stamp, then hands a file over with a second launch (which
# needs no display and must end at once) while the first instance keeps running.
set -euo pipefail
program=$1
xvfb_run=$2
home=$(mktemp -d)
first=""
cleanup() {
  if [ -n "$first" ]; then kill -- "-$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

HOME=$home setsid "$xvfb_run" -a -s "-screen 0 1600x1200x24" "$program" >"$home/first.log" 2>&1 &
first=$!
stamp=$home/.cache/com.tillerwise.beta/packaged-asset-version.txt
for _ in $(seq 1 480); do
  [ -s "$stamp" ] && break
  if ! kill -0 "$first" 2>/dev/null; then
    echo "the first instance ended early:"; cat "$home/first.log"; exit 1
  fi
  sleep 0.25
done
[ -s "$stamp" ] || { echo "no stamp after 120 s:"; cat "$home/first.log"; exit 1; }

printf 'log' >"$home/race.sw2"
(cd "$home" && HOME=$home timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY "$program" race.sw2) || {
  echo "the second launch did not hand over"; cat "$home/first.log"; exit 1
}
kill -0 "$first" || { echo "the first instance ended"; cat "$home/first.log"; exit 1; }
echo "started, refreshed and took a second launch"
