#!/usr/bin/env bash
# Mount benchmark: the same generated tree (2,000 small files in 100 folders, 5 x 1 MiB,
# 1 x 32 MiB) read and written through the native directory, libfuse's passthrough_ll
# example (the cost of FUSE itself), sshfs over a private loopback sshd, and a varnook
# mount against the emulator; plus curl fetching the 32 MiB file from the emulator.
# Prints medians and the ratios of varnook to sshfs (and to curl for the 32 MiB read).
#   bench/mount.sh [BUILD_DIR]     (default: build; needs root for sshd and the mounts)
# RUNS (default 5) sets the runs per row; DIRS and FILES_PER_DIR (default 100 and 20)
# shrink the small-file tree for a quick look. LARGE_MB (default 300) is the size of the
# large file written with dd and read back, beside the mount process's peak memory.
# RTT_MS=40 puts the emulator's service port and sshd behind bench/delay_relay.py, which
# adds RTT_MS/2 each way (the kernel here has no netem), shrinks the default tree to 200
# small files in 20 folders, times the rows cold (each run right after a fresh mount of
# sshfs and varnook) as well as warm, and adds `varnook list` against one curl of the list.
# Removals and renames: rm -rf of 500 files, 300 single rm and 100 single mv on sshfs and varnook.
# ROWS picks groups of rows (default all): warm, cold (RTT_MS only), settle, large, removals,
# list; e.g. ROWS="cold" RTT_MS=40 RUNS=3 bench/mount.sh for the cold rows alone. Row names,
# separated by commas, narrow a group: COLD="ls -lR" the cold rows, WARM="create 200 files"
# the warm ones, BULK="rm 300 files" the removals; COLD_TARGETS="varnook" leaves sshfs out of
# the cold rows. KEEP=1 leaves the work folder (the mount's log is in its home/.varnook) in
# place after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
varnook=$(realpath "$build/varnook")
emulator=$build/emulator/varnook-emulator
[ -x "$emulator" ] || emulator=$build/varnook-emulator
for tool in hyperfine curl sshfs fusermount3 ssh-keygen jq; do
  command -v $tool >/dev/null || { echo "needs $tool (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$varnook" ] && [ -x "$emulator" ] || { echo "build varnook and varnook-emulator in $build first" >&2; exit 1; }
rtt=${RTT_MS:-0}
runs=${RUNS:-5}
if [ "$rtt" -gt 0 ]; then
  command -v python3 >/dev/null || { echo "RTT_MS needs python3 for the relay" >&2; exit 1; }
  dirs=${DIRS:-20}; per_dir=${FILES_PER_DIR:-10}; create=50
else
  dirs=${DIRS:-100}; per_dir=${FILES_PER_DIR:-20}; create=200
fi
rows=" ${ROWS:-warm cold settle large removals list} "
want() { [[ $rows == *" $1 "* ]]; }
relay=$(realpath bench/delay_relay.py)
project=$(pwd)

work=$(mktemp -d)
pids=()
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do fusermount3 -uz "$m" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Never remove through a mount: leave the directory when anything below it is still mounted.
  if [ -n "${KEEP:-}" ]; then
    echo "work folder kept: $work" >&2
  elif grep -q " $work/" /proc/self/mountinfo; then
    echo "still mounted below $work; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Starts a relay to 127.0.0.1:$1 adding half the round trip each way; sets relay_port.
start_relay() {
  relay_port=$(free_port)
  python3 "$relay" "$relay_port" "$1" "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')" >"$work/relay.$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/relay.$1.log" && return 0; sleep 0.05; done
  echo "the relay to port $1 did not start" >&2; exit 1
}
wait_mount() { for _ in $(seq 200); do mountpoint -q "$1" && return 0; sleep 0.1; done; echo "no mount at $1" >&2; return 1; }

echo "generating the tree: $((dirs * per_dir)) small files in $dirs folders, 5 x 1 MiB, 1 x 32 MiB..." >&2
tree=$work/tree
for d in $(seq -f '%03g' 1 "$dirs"); do
  mkdir -p "$tree/small/d$d"
  for f in $(seq -f '%02g' 1 "$per_dir"); do
    printf 'file %s of folder %s\n%0900d\nneedle-%s-%s\n' "$f" "$d" 0 "$d" "$f" >"$tree/small/d$d/f$f.txt"
  done
done
mkdir -p "$tree/big"
for i in 1 2 3 4 5; do head -c 1048576 /dev/urandom >"$tree/big/one_$i.bin"; done
head -c 33554432 /dev/urandom >"$tree/big/big32.bin"
# A git checkout of this project, for `git status`.
git clone -q --no-local "$project" "$tree/checkout"

# The emulator with one console holding the tree.
mkdir -p "$work/data" "$work/home/.varnook"
"$emulator" --data "$work/data" >"$work/emulator.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/data/env" ] && break; sleep 0.1; done
[ -s "$work/data/env" ] || { echo "the emulator did not start" >&2; cat "$work/emulator.log" >&2; exit 1; }
set -a; . "$work/data/env"; set +a
if [ "$rtt" -gt 0 ]; then
  # The certificate names 127.0.0.1, so the relay listens there on another port.
  service_port=${VARNOOK_SITE##*:}; service_port=${service_port%%/*}
  start_relay "$service_port"
  VARNOOK_SITE=${VARNOOK_SITE%:*}:$relay_port
  VARNOOK_REPO_URL=$VARNOOK_SITE
fi
id=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"state":"running"}' "$EMULATOR_ADMIN_URL/admin/consoles" |
  jq -r .container_name)
mkdir -p "$work/data/consoles/$id"
cp -a "$tree/." "$work/data/consoles/$id/"
export HOME=$work/home
printf '[credentials]\nclient_id     = %s\nclient_secret = %s\n\n[update]\nlast_update = %s\n\n' \
  "$EMULATOR_CLIENT_ID" "$EMULATOR_CLIENT_SECRET" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$HOME/.varnook/config"
chmod 600 "$HOME/.varnook/config"

declare -A root
root[native]=$tree

# libfuse's passthrough_ll example, built from Debian's libfuse3-dev examples when present.
example=/usr/share/doc/libfuse3-dev/examples/passthrough_ll.c
if [ -f "$example" ] && cc -O2 -o "$work/passthrough_ll" "$example" $(pkg-config --cflags --libs fuse3) 2>"$work/cc.log"; then
  mkdir -p "$work/pt"
  "$work/passthrough_ll" -o source="$tree" "$work/pt" &
  wait_mount "$work/pt" && { mounts+=("$work/pt"); root[passthrough]=$work/pt; }
else
  echo "passthrough_ll: not available (Debian's libfuse3-dev examples missing or not buildable)" >&2
fi

# sshfs over a private sshd on loopback, with keys made for this run only.
mkdir -p "$work/ssh" "$work/sshfs" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key"
cp "$work/ssh/client_key.pub" "$work/ssh/authorized_keys"
chmod 700 "$work/ssh"; chmod 600 "$work/ssh/authorized_keys"
port=$(( 20000 + RANDOM % 20000 ))
cat >"$work/ssh/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
UsePAM no
PidFile $work/ssh/sshd.pid
Subsystem sftp internal-sftp
StrictModes no
CONF
/usr/sbin/sshd -D -f "$work/ssh/sshd_config" -E "$work/ssh/sshd.log" &
pids+=($!)
sleep 0.5
if [ "$rtt" -gt 0 ]; then start_relay "$port"; port=$relay_port; fi
export varnook id work port
# Fresh mounts, used once here and before every cold run.
cat >"$work/mount_sshfs" <<'SH'
#!/usr/bin/env bash
set -e
fusermount3 -uz "$work/sshfs" 2>/dev/null || true
sshfs -p "$port" -o IdentityFile="$work/ssh/client_key",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null \
  "root@127.0.0.1:$work/tree" "$work/sshfs"
for _ in $(seq 200); do mountpoint -q "$work/sshfs" && exit 0; sleep 0.05; done
exit 1
SH
cat >"$work/mount_varnook" <<'SH'
#!/usr/bin/env bash
set -e
if mountpoint -q "$work/vk/$id"; then (cd "$work" && "$varnook" unmount "$id" >/dev/null) || true; fi
# The mount is recorded until its process has ended; a new one waits for that.
for _ in $(seq 400); do grep -q "^$id *=" "$HOME/.varnook/config" || break; sleep 0.025; done
(cd "$work" && "$varnook" mount "$id" "$work/vk" </dev/null >/dev/null)
for _ in $(seq 200); do mountpoint -q "$work/vk/$id" && exit 0; sleep 0.05; done
exit 1
SH
chmod +x "$work/mount_sshfs" "$work/mount_varnook"
"$work/mount_sshfs" && { mounts+=("$work/sshfs"); root[sshfs]=$work/sshfs; }

# The varnook mount, through the real command.
mkdir -p "$work/vk"
"$work/mount_varnook"
mounts+=("$work/vk/$id")
root[varnook]=$work/vk/$id

targets=(native)
[ -n "${root[passthrough]:-}" ] && targets+=(passthrough)
targets+=(sshfs varnook)

declare -A ops
ops[ls -lR]='ls -lR @DIR@ >/dev/null'
ops[find]='find @DIR@ >/dev/null'
ops[cat small files]='find @DIR@/small -type f -print0 | xargs -0 cat >/dev/null'
ops[cat 32 MiB]='cat @DIR@/big/big32.bin >/dev/null'
ops[create $create files]='d=$(mktemp -d -p @DIR@ new.XXXXXX) && for i in $(seq '$create'); do echo x >$d/f$i; done'
ops[grep -r]='grep -r needle-001-01 @DIR@/small >/dev/null || true'
ops[git status]='git -c safe.directory="*" -C @DIR@/checkout status >/dev/null'
order=("ls -lR" "find" "cat small files" "cat 32 MiB" "create $create files" "grep -r" "git status")
cold_order=("ls -lR" "grep -r" "cat small files" "git status" "create $create files")

declare -A median
# The median of the last hyperfine run in ms, and every run's time beside it on stderr.
record() {  # key
  median[$1]=$(jq '.results[0].median * 1000' "$work/t.json")
  echo "$1: ${median[$1]} ms (runs: $(jq -r '[.results[0].times[] * 1000 | round] | map(tostring) | join(" ")' "$work/t.json"))" >&2
}
if want warm; then
  if [ -n "${WARM:-}" ]; then IFS=, read -ra order <<<"$WARM"; fi
  for op in "${order[@]}"; do
    for t in "${targets[@]}"; do
      cmd=${ops[$op]//@DIR@/${root[$t]}}
      echo "$op on $t..." >&2
      # Each run starts after the mount's one-second reuse of listings and contents has
      # lapsed, so no run is served by what the run before it fetched.
      hyperfine --warmup 1 --runs "$runs" --prepare 'sleep 1.1' --export-json "$work/t.json" --style none "$cmd" >/dev/null
      record "$op,$t"
    done
  done
fi
cold_targets=(${COLD_TARGETS:-sshfs varnook})
if [ "$rtt" -gt 0 ] && want cold; then
  if [ -n "${COLD:-}" ]; then IFS=, read -ra cold_order <<<"$COLD"; fi
  # Cold: every run right after a fresh mount, so nothing is cached in the kernel or the mount.
  for op in "${cold_order[@]}"; do
    for t in "${cold_targets[@]}"; do
      cmd=${ops[$op]//@DIR@/${root[$t]}}
      echo "$op on $t (cold)..." >&2
      hyperfine --runs "$runs" --prepare "$work/mount_$t" --export-json "$work/t.json" --style none "$cmd" >/dev/null
      record "cold $op,$t"
    done
  done
fi

if want settle; then
  # The time until the new files are all on the service.
  start=$(date +%s.%N)
  d=$(mktemp -d -p "${root[varnook]}" settle.XXXXXX)
  for i in $(seq $create); do echo x >"$d/f$i"; done
  written=$(date +%s.%N)
  service_dir=$work/data/consoles/$id/$(basename "$d")
  for _ in $(seq 6000); do
    [ "$(find "$service_dir" -type f 2>/dev/null | wc -l)" -ge $create ] && break
    sleep 0.05
  done
  settled=$(date +%s.%N)
fi

large_mb=${LARGE_MB:-300}
if want large; then
  # A large file written with dd and read back with cat, and the mount process's peak
  # resident memory meanwhile (counted from here: clear_refs resets it).
  head -c "${large_mb}M" /dev/urandom >"$work/large.bin"
  vk_pid=$(pgrep -f "bgmount $id" | head -1)
  echo 5 >"/proc/$vk_pid/clear_refs"
  for t in sshfs varnook; do
    echo "large file on $t..." >&2
    # Each write starts once the one before it is whole on the service (an fsync waits for
    # that), so no run is timed beside the upload of the run before it.
    hyperfine --runs "$runs" --prepare "sync ${root[$t]}/large.bin 2>/dev/null; sleep 1.1" \
      --export-json "$work/t.json" --style none \
      "dd if=$work/large.bin of=${root[$t]}/large.bin bs=1M status=none" >/dev/null
    record "write $large_mb MB,$t"
    hyperfine --runs "$runs" --prepare 'sleep 1.1' --export-json "$work/t.json" --style none \
      "cat ${root[$t]}/large.bin >/dev/null" >/dev/null
    record "read $large_mb MB,$t"
  done
  large_peak_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$vk_pid/status")
  # The time until one more write of it is whole on the service.
  large_on_service=$work/data/consoles/$id/large.bin
  large_start=$(date +%s.%N)
  dd if="$work/large.bin" of="${root[varnook]}/large.bin" bs=1M conv=notrunc status=none
  for _ in $(seq 6000); do
    cmp -s "$large_on_service" "$work/large.bin" && break
    sleep 0.05
  done
  large_settled=$(date +%s.%N)
  rm -f "${root[varnook]}/large.bin" "$tree/large.bin"
fi

# Removals and renames: a folder of 500 files removed with rm -rf, 300 files removed one
# `rm` at a time, 100 files renamed one `mv` at a time. Each run's files are made first:
# through sshfs (which writes through), and on varnook's service side (a mount would still
# be sending them), and the runs start after the one-second reuse of listings.
# On varnook the last run's removals are awaited first (an fsync of their folders).
bulk_prep() {  # target, folder name, count
  local at=${root[sshfs]}/$2 wait=""
  if [ "$1" = varnook ]; then at=$work/data/consoles/$id/$2; wait="sync ${root[varnook]}/$2 ${root[varnook]} 2>/dev/null;"; fi
  echo "$wait rm -rf $at && mkdir -p $at && for i in \$(seq $3); do echo x >$at/f\$i; done && sleep 1.1"
}
bulk_order=("rm -rf 500 files" "rm 300 files" "mv 100 files")
if [ -n "${BULK:-}" ]; then IFS=, read -ra bulk_order <<<"$BULK"; fi
declare -A bulk_cmd=(["rm -rf 500 files"]='rm -rf @DIR@/rmrf' ["rm 300 files"]='for i in $(seq 300); do rm @DIR@/rm300/f$i; done'
  ["mv 100 files"]='for i in $(seq 100); do mv @DIR@/mv100/f$i @DIR@/mv100/g$i; done')
declare -A bulk_setup=(["rm -rf 500 files"]="rmrf 500" ["rm 300 files"]="rm300 300" ["mv 100 files"]="mv100 100")
if want removals; then
  for t in sshfs varnook; do
    echo "removals and renames on $t..." >&2
    for op in "${bulk_order[@]}"; do
      hyperfine --runs "$runs" --prepare "$(bulk_prep "$t" ${bulk_setup[$op]})" --export-json "$work/t.json" \
        --style none "${bulk_cmd[$op]//@DIR@/${root[$t]}}" >/dev/null
      record "$op,$t"
    done
  done
fi

token=$(curl -sf --cacert "$VARNOOK_CA_FILE" -H 'Content-Type: application/json' \
  -d "{\"grant_type\":\"client_credentials\",\"client_id\":\"$EMULATOR_CLIENT_ID\",\"client_secret\":\"$EMULATOR_CLIENT_SECRET\"}" \
  "$VARNOOK_SITE/oauth/token" | jq -r .access_token)
if want warm && [ -n "${median[cat 32 MiB,varnook]:-}" ]; then
  hyperfine --warmup 1 --runs "$runs" --prepare 'sleep 1.1' --export-json "$work/t.json" --style none \
    "curl -sf --cacert $VARNOOK_CA_FILE -H 'Authorization: Bearer $token' -o /dev/null '$VARNOOK_SITE/api/consoles/$id/read_file?path=big/big32.bin'" >/dev/null
  curl_ms=$(jq '.results[0].median * 1000' "$work/t.json")
fi
if want list; then
  # `varnook list` (a whole command: its token and the list) against one curl of the list.
  hyperfine --warmup 1 --runs "$((runs * 2))" --export-json "$work/t.json" --style none \
    -n list "cd $work && $varnook list >/dev/null" \
    -n curl "curl -sf --cacert $VARNOOK_CA_FILE -H 'Authorization: Bearer $token' -o /dev/null '$VARNOOK_SITE/api/consoles/all.json'" >/dev/null
  list_ms=$(jq '.results[0].median * 1000' "$work/t.json")
  curl_list_ms=$(jq '.results[1].median * 1000' "$work/t.json")
fi

echo "round trip added: ${rtt} ms (warm: the same mount, each run after the one-second reuse has lapsed)"
# varnook's median over the other target's, or "-" when either was not timed.
ratio() { awk -v a="${median[$1,varnook]:-}" -v b="${median[$1,$2]:-}" 'BEGIN { if (a == "" || b == "") print "-"; else printf "%.2f\n", a / b }'; }
ms() { awk -v v="${median[$1]:-}" 'BEGIN { if (v == "") print "-"; else printf "%.1f\n", v }'; }
if want warm; then
  printf '%-18s' "median ms"; for t in "${targets[@]}"; do printf '%12s' "$t"; done; printf '%18s\n' "varnook/sshfs"
  for op in "${order[@]}"; do
    printf '%-18s' "$op"
    for t in "${targets[@]}"; do printf '%12s' "$(ms "$op,$t")"; done
    printf '%18s\n' "$(ratio "$op" sshfs)"
  done
fi
if [ "$rtt" -gt 0 ] && want cold; then
  printf '%-18s%12s%12s%18s\n' "cold, median ms" sshfs varnook "varnook/sshfs"
  for op in "${cold_order[@]}"; do
    printf '%-18s%12s%12s%18s\n' "$op" "$(ms "cold $op,sshfs")" "$(ms "cold $op,varnook")" "$(ratio "cold $op" sshfs)"
  done
fi
if want settle; then
  awk -v w="$written" -v s="$settled" -v st="$start" -v n="$create" \
    'BEGIN { printf "create %d files on varnook: %.0f ms written, %.0f ms until all on the service\n", n, (w - st) * 1000, (s - st) * 1000 }'
fi
if want large; then
  printf '%-18s%12s%12s%18s\n' "large file, ms" sshfs varnook "varnook/sshfs"
  for op in "write $large_mb MB" "read $large_mb MB"; do
    printf '%-18s%12s%12s%18s\n' "$op" "$(ms "$op,sshfs")" "$(ms "$op,varnook")" "$(ratio "$op" sshfs)"
  done
  awk -v kb="$large_peak_kb" -v mb="$large_mb" -v s="$large_settled" -v st="$large_start" \
    'BEGIN { printf "%d MB file: mount process peak %.0f MB resident; one write whole on the service after %.0f ms\n", mb, kb / 1024, (s - st) * 1000 }'
fi
if want removals; then
  printf '%-18s%12s%12s%18s\n' "removals, ms" sshfs varnook "varnook/sshfs"
  for op in "${bulk_order[@]}"; do
    printf '%-18s%12s%12s%18s\n' "$op" "$(ms "$op,sshfs")" "$(ms "$op,varnook")" "$(ratio "$op" sshfs)"
  done
fi
if want warm && [ -n "${curl_ms:-}" ]; then
  awk -v a="${median[cat 32 MiB,varnook]}" -v c="$curl_ms" \
    'BEGIN { printf "cat 32 MiB: varnook %.1f ms, curl %.1f ms, ratio %.2f\n", a, c, a / c }'
fi
if want list; then
  awk -v a="$list_ms" -v c="$curl_list_ms" \
    'BEGIN { printf "varnook list: %.1f ms, curl of the list %.1f ms, ratio %.2f\n", a, c, a / c }'
fi
