#!/usr/bin/env bash
# Whole-command benchmark: `varnook list` against an emulator holding 1000 consoles,
# beside curl fetching the same list (and curl making the same two requests the
# program makes: the token exchange and the list), measured in the same run.
#   bench/commands_list.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
varnook=$build/varnook
emulator=$build/emulator/varnook-emulator
[ -x "$emulator" ] || emulator=$build/varnook-emulator
for tool in hyperfine curl; do command -v $tool >/dev/null || { echo "needs $tool (scripts/setup installs it)" >&2; exit 1; }; done
[ -x "$varnook" ] && [ -x "$emulator" ] || { echo "build varnook and varnook-emulator in $build first" >&2; exit 1; }

work=$(mktemp -d)
emulator_pid=
cleanup() { [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/data" "$work/home/.varnook"
"$emulator" --data "$work/data" >"$work/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do [ -s "$work/data/env" ] && break; sleep 0.1; done
[ -s "$work/data/env" ] || { echo "the emulator did not start" >&2; cat "$work/emulator.log" >&2; exit 1; }
set -a; . "$work/data/env"; set +a

echo "seeding 1000 consoles..."
for i in $(seq 1000); do
  printf '{"title":"Console number %d with a long title","container_type":"bash"}' "$i"
  echo
done | while read -r body; do
  curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -d "$body" "$EMULATOR_ADMIN_URL/admin/consoles"
done

export HOME=$work/home
now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
printf '[credentials]\nclient_id     = %s\nclient_secret = %s\n\n[update]\nlast_update = %s\n\n' \
  "$EMULATOR_CLIENT_ID" "$EMULATOR_CLIENT_SECRET" "$now" >"$HOME/.varnook/config"
chmod 600 "$HOME/.varnook/config"

token_request="curl -sf --cacert $VARNOOK_CA_FILE -H 'Content-Type: application/json' \
  -d '{\"grant_type\":\"client_credentials\",\"client_id\":\"$EMULATOR_CLIENT_ID\",\"client_secret\":\"$EMULATOR_CLIENT_SECRET\"}' \
  $VARNOOK_SITE/oauth/token"
token=$(eval "$token_request" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
list_request="curl -sf --cacert $VARNOOK_CA_FILE -H 'Authorization: Bearer $token' $VARNOOK_SITE/api/consoles/all.json"

rows=$("$varnook" list | wc -l)
echo "varnook list prints $rows lines"

hyperfine --warmup 3 --min-runs 20 --export-csv "$work/times.csv" --style basic \
  -n "varnook list" "$varnook list" \
  -n "curl list" "$list_request" \
  -n "curl token+list" "$token_request >/dev/null; $list_request" >&2

awk -F, 'NR > 1 { gsub(/"/, ""); mean[$1] = $2 }
  END {
    printf "varnook list: %.1f ms   curl list: %.1f ms   curl token+list: %.1f ms\n",
      mean["varnook list"] * 1000, mean["curl list"] * 1000, mean["curl token+list"] * 1000
    printf "ratio varnook list / curl list: %.2f (the program makes two requests on one connection)\n",
      mean["varnook list"] / mean["curl list"]
    printf "ratio varnook list / curl making the same two requests: %.2f\n",
      mean["varnook list"] / mean["curl token+list"]
  }' "$work/times.csv"
