#!/usr/bin/env bash
# Peak resident memory of `varnook copy` uploading a large file to a console of
# the emulator, beside the file's size, measured with /usr/bin/time.
#   bench/upload_memory.sh [BUILD_DIR] [SIZE_MB]      (defaults: build, 300)
# Target: a 300 MB upload stays under 50 MB resident.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mb=${2:-300}
varnook=$build/varnook
emulator=$build/emulator/varnook-emulator
[ -x "$emulator" ] || emulator=$build/varnook-emulator
[ -x "$varnook" ] && [ -x "$emulator" ] || { echo "build varnook and varnook-emulator in $build first" >&2; exit 1; }
varnook=$(realpath "$varnook")
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (scripts/setup installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/varnook-bench.XXXXXX)
emulator_pid=
cleanup() { [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"$emulator" --data "$work/data" >"$work/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do [ -s "$work/data/env" ] && break; sleep 0.1; done
[ -s "$work/data/env" ] || { echo "the emulator did not start" >&2; cat "$work/emulator.log" >&2; exit 1; }
set -a; . "$work/data/env"; set +a
curl -fsS -X POST "$EMULATOR_ADMIN_URL/admin/consoles" -d '{"container_name":"bench-console","title":"Bench"}' >/dev/null

mkdir -p "$work/home/.varnook"
export HOME=$work/home
printf '[credentials]\nclient_id     = %s\nclient_secret = %s\n\n[update]\nlast_update = %s\n\n' \
  "$EMULATOR_CLIENT_ID" "$EMULATOR_CLIENT_SECRET" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$HOME/.varnook/config"
chmod 600 "$HOME/.varnook/config"

head -c "${size_mb}M" /dev/urandom >"$work/big.bin"
( cd "$work" && /usr/bin/time -f '%M %e' -o "$work/time.txt" "$varnook" copy big.bin bench-console:big.bin >"$work/copy.log" 2>&1 ) ||
  { cat "$work/copy.log" >&2; exit 1; }
read -r peak_kb seconds <"$work/time.txt"
stored=$(stat -c %s "$work/data/consoles/bench-console/big.bin" 2>/dev/null || find "$work/data" -name big.bin -printf '%s\n' | head -1)
[ "$stored" = "$(stat -c %s "$work/big.bin")" ] || { echo "the console holds $stored bytes, not the whole file" >&2; exit 1; }
echo "upload of ${size_mb} MB: peak resident $((peak_kb / 1024)) MB in ${seconds} s (target: under 50 MB)"
