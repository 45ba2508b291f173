#!/usr/bin/env bash
# Run under a virtual display: a share while the application does not run starts it through
# its desktop entry (a wrapper that notes the program's process id, then runs the real program);
# the application takes the files from its launch, its page imports the log once into the
# Library and acknowledges the batch, which removes the batch folder.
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
printf '#!/bin/sh\necho $$ > "$HOME/app.pid"\nexec "%s" "$@"\n' "$app" >"$home/start-app.sh"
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

cache=$home/.local/share/com.tillerwise.beta/sw2-cache
for _ in $(seq 1 800); do
  if [ -s "$home/app.pid" ] && ! kill -0 "$(cat "$home/app.pid")" 2>/dev/null; then echo "the application ended"; exit 1; fi
  if [ ! -e "${batches[0]}" ] && compgen -G "$cache/*.sw2" >/dev/null; then break; fi
  sleep 0.25
done
[ ! -e "${batches[0]}" ] || { echo "the batch was not acknowledged"; exit 1; }
# Time for a second import, which must not come.
sleep 3
entries=("$cache"/*.sw2)
[ ${#entries[@]} -eq 1 ] || { echo "the library holds ${#entries[@]} logs: ${entries[*]}"; exit 1; }
[ -z "$(ls -A "$inbox")" ] || { echo "the inbox is not empty"; ls -la "$inbox"; exit 1; }
echo "started the application, which imported the shared log once and removed its batch"
