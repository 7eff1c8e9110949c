#!/usr/bin/env bash
# The emulator's file endpoints beside a static file server, measured with curl in
# the same run: time to the first byte and in all of `read_file` for a 32 MiB file,
# and a `files` listing of a directory of 2,000 small files.
#   bench/emulator_files.sh [BUILD_DIR] [RUNS]      (defaults: build, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-10}
emulator=$build/emulator/varnook-emulator
[ -x "$emulator" ] || emulator=$build/varnook-emulator
[ -x "$emulator" ] || { echo "build varnook-emulator in $build first" >&2; exit 1; }

work=$(mktemp -d /tmp/varnook-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

"$emulator" --data "$work/data" >"$work/emulator.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/data/env" ] && break; sleep 0.1; done
[ -s "$work/data/env" ] || { echo "the emulator did not start" >&2; cat "$work/emulator.log" >&2; exit 1; }
set -a; . "$work/data/env"; set +a
curl -fsS -X POST "$EMULATOR_ADMIN_URL/admin/consoles" -d '{"container_name":"bench-console","title":"Bench"}' >/dev/null
app=$(find "$work/data" -type d -name bench-console | head -1)
[ -d "$app" ] || { echo "cannot find the console's directory" >&2; exit 1; }
head -c 32M /dev/urandom >"$app/big.bin"
mkdir -p "$app/many"
for i in $(seq 2000); do printf 'line %d\n' "$i" >"$app/many/f$i.txt"; done

token=$(curl -fsS --cacert "$VARNOOK_CA_FILE" -X POST "$VARNOOK_SITE/oauth/token" -H 'Content-Type: application/json' \
  -d "{\"grant_type\":\"client_credentials\",\"client_id\":\"$EMULATOR_CLIENT_ID\",\"client_secret\":\"$EMULATOR_CLIENT_SECRET\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')

mkdir -p "$work/static"
cp "$app/big.bin" "$work/static/big.bin"
static_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work/static" && exec python3 -m http.server --bind 127.0.0.1 "$static_port" >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$static_port/big.bin" 2>/dev/null && break; sleep 0.05; done

# Median of RUNS fetches: time to the first byte and in all, in ms.
measure() {  # name, curl arguments...
  local name=$1; shift
  for _ in $(seq "$runs"); do curl -fsS -o /dev/null -w '%{time_starttransfer} %{time_total}\n' "$@"; done |
    sort -n -k2 | awk -v name="$name" '{ f[NR] = $1; t[NR] = $2 }
      END { m = int((NR + 1) / 2); printf "%-28s first byte %7.1f ms   in all %7.1f ms\n", name, f[m] * 1000, t[m] * 1000 }'
}
auth=(--cacert "$VARNOOK_CA_FILE" -H "Authorization: Bearer $token")
measure "read_file 32 MiB" "${auth[@]}" "$VARNOOK_SITE/api/consoles/bench-console/read_file?path=big.bin"
measure "static server 32 MiB" "http://127.0.0.1:$static_port/big.bin"
measure "files, 2000 entries" "${auth[@]}" "$VARNOOK_SITE/api/consoles/bench-console/files?path=many"
measure "files, 2000 entries (again)" "${auth[@]}" "$VARNOOK_SITE/api/consoles/bench-console/files?path=many"
