#!/usr/bin/env bash
# Run under a virtual display: a share while the application does not run starts it through
# its desktop entry (a wrapper that notes the program's process id and arguments, then runs the
# real program). The application is started once, detached, with the received files of the one
# marked batch, whose bytes equal the shared file, and it keeps running as the first instance.
set -euo pipefail
share=$1
app=$2
logs=$3
home=$(mktemp -d)
cleanup() {
  if [ -s "$home/app.pid" ]; then
    pid=$(cat "$home/app.pid")
    pgid=$(ps -o pgid= -p "$pid" 2>/dev/null | tr -d ' ' || true)
    if [ -n "$pgid" ]; then kill -- "-$pgid" 2>/dev/null || true; fi
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$home"
}
trap cleanup EXIT

mkdir -p "$home/.local/share/applications" "$home/Downloads"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "$HOME/app.args"\necho $$ > "$HOME/app.pid"\nexec "%s" "$@"\n' "$app" >"$home/start-app.sh"
chmod 700 "$home/start-app.sh"
printf '[Desktop Entry]\nType=Application\nName=Tillerwise\nExec="%s" %%F\n' "$home/start-app.sh" \
  >"$home/.local/share/applications/com.tillerwise.beta.desktop"
cp "$logs/gpx/24173415.gpx" "$home/Downloads/"

HOME=$home "$share" "$home/Downloads/24173415.gpx" || { echo "the share failed"; exit 1; }
inbox=$home/.local/share/com.tillerwise.beta.share/IncomingLogs
batches=("$inbox"/*)
[ ${#batches[@]} -eq 1 ] && [ -f "${batches[0]}/.ready" ] || { echo "not one marked batch: ${batches[*]}"; exit 1; }
copies=("${batches[0]}"/*/24173415.gpx)
[ -f "${copies[0]}" ] || { echo "no received file"; exit 1; }
cmp "${copies[0]}" "$home/Downloads/24173415.gpx"

for _ in $(seq 1 200); do [ -s "$home/app.pid" ] && break; sleep 0.1; done
[ -s "$home/app.pid" ] || { echo "the application was not started"; exit 1; }
[ "$(cat "$home/app.args")" = "${copies[0]}" ] || { echo "started with: $(cat "$home/app.args")"; exit 1; }
# The first instance stays: it writes its start-up stamp and keeps running.
stamp=$home/.cache/com.tillerwise.beta/packaged-asset-version.txt
for _ in $(seq 1 480); do
  kill -0 "$(cat "$home/app.pid")" 2>/dev/null || { echo "the application ended"; exit 1; }
  [ -s "$stamp" ] && break
  sleep 0.25
done
[ -s "$stamp" ] || { echo "the application did not finish starting"; exit 1; }
kill -0 "$(cat "$home/app.pid")" || { echo "the application ended"; exit 1; }
echo "the share started the application with the received file"
