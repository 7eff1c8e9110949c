#!/usr/bin/env bash
# Request rate of varnook-emulator for small GETs on loopback, beside a plain
# static file server measured in the same run, so a benchmark that talks to the
# emulator can tell whether the emulator is what it measures.
#
#   bench/emulator_requests.sh [BUILD_DIR] [REQUESTS]
#
# Three ways of asking, each timed with hyperfine:
#   keep-alive   REQUESTS GETs over one connection (curl -K with many URLs)
#   fresh        one GET per new connection, as the client's library does
#   parallel     8 keep-alive clients at once, REQUESTS GETs each
# Emulator: GET /api/consoles/all.json with a bearer token (HTTPS) and GET /version (HTTPS).
# Peer: python3 -m http.server serving a file of the same size (plain HTTP, no TLS).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
requests=${2:-2000}
emulator_bin="$build/emulator/varnook-emulator"
[ -x "$emulator_bin" ] || cmake --build "$build" -j2 --target varnook-emulator >/dev/null
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/setup installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/varnook-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

"$emulator_bin" --data "$work/emulator" >"$work/emulator.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/emulator/env" ] && break; sleep 0.05; done
set -a; . "$work/emulator/env"; set +a
curl -fsS -X POST "$EMULATOR_ADMIN_URL/admin/consoles" -d '{"container_name":"bench-console","title":"Bench"}' >/dev/null
token=$(curl -fsS --cacert "$VARNOOK_CA_FILE" -X POST "$VARNOOK_SITE/oauth/token" -H 'Content-Type: application/json' \
  -d "{\"grant_type\":\"client_credentials\",\"client_id\":\"$EMULATOR_CLIENT_ID\",\"client_secret\":\"$EMULATOR_CLIENT_SECRET\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
list_body=$(curl -fsS --cacert "$VARNOOK_CA_FILE" -H "Authorization: Bearer $token" "$VARNOOK_SITE/api/consoles/all.json")

mkdir -p "$work/static"
printf '%s' "$list_body" >"$work/static/all.json"
static_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work/static" && exec python3 -m http.server --bind 127.0.0.1 "$static_port" >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$static_port/all.json" >/dev/null 2>&1 && break; sleep 0.05; done

# One curl config per target: many URLs, fetched in turn over a kept-alive connection.
make_config() {  # url file [header]
  : >"$2"
  [ -n "${3:-}" ] && printf 'header = "%s"\n' "$3" >>"$2"
  for _ in $(seq "$requests"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$1" >>"$2"; done
}
make_config "$VARNOOK_SITE/api/consoles/all.json" "$work/api.cfg" "Authorization: Bearer $token"
make_config "$VARNOOK_SITE/version" "$work/version.cfg"
make_config "http://127.0.0.1:$static_port/all.json" "$work/static.cfg"

tls=(--cacert "$VARNOOK_CA_FILE")
hyperfine --style basic --warmup 1 --runs 5 --export-json "$work/keepalive.json" \
  -n "emulator API (HTTPS)" "curl -fsS ${tls[*]} -K $work/api.cfg" \
  -n "emulator /version (HTTPS)" "curl -fsS ${tls[*]} -K $work/version.cfg" \
  -n "static server (HTTP)" "curl -fsS -K $work/static.cfg" >/dev/null
hyperfine --style basic --warmup 3 --runs 30 --export-json "$work/fresh.json" \
  -n "emulator API (HTTPS)" "curl -fsS ${tls[*]} -H 'Authorization: Bearer $token' -o /dev/null $VARNOOK_SITE/api/consoles/all.json" \
  -n "static server (HTTP)" "curl -fsS -o /dev/null http://127.0.0.1:$static_port/all.json" >/dev/null
par() { echo "seq 8 | xargs -P 8 -I{} curl -fsS $1 -K $2"; }
hyperfine --style basic --warmup 1 --runs 3 --export-json "$work/parallel.json" \
  -n "emulator API (HTTPS)" "$(par "${tls[*]}" "$work/api.cfg")" \
  -n "static server (HTTP)" "$(par "" "$work/static.cfg")" >/dev/null

python3 - "$work" "$requests" <<'PY'
import json, sys
work, n = sys.argv[1], int(sys.argv[2])
def rows(name, per_run):
    data = json.load(open(f"{work}/{name}.json"))["results"]
    return [(r["command"], per_run / r["mean"], r["mean"]) for r in data]
print(f"varnook-emulator request rate ({n} requests per keep-alive client; mean of hyperfine runs)")
for title, name, per_run in [("keep-alive, one client", "keepalive", n),
                             ("new connection per request (curl start-up included)", "fresh", 1),
                             ("keep-alive, 8 clients at once", "parallel", 8 * n)]:
    print(f"\n{title}:")
    results = rows(name, per_run)
    peer = [r for r in results if r[0].startswith("static")][0][1]
    for cmd, rate, mean in results:
        print(f"  {cmd:28s} {rate:10.0f} requests/s   ({rate / peer:5.2f} x static server)")
PY
