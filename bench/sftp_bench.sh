#!/usr/bin/env bash
# SFTP throughput of Lanternwick beside OpenSSH's sshd + internal-sftp (in a
# chroot), both on loopback with the same client key, driven by the OpenSSH
# sftp client in batch mode: 1 GiB upload and download, 1000 files of 4 KiB
# uploaded, and a listing of 10,000 entries. Prints each figure for both,
# the server CPU seconds per GiB, and our figure divided by sshd's.
#
# Usage (as root, after building): bench/sftp_bench.sh [path/to/lanternwick]
# BENCH_DIR picks the scratch folder (default: a new folder under /run with a
# tmpfs mounted on it). sshd's chroot needs every folder on its path owned by
# root and writable by no one else, which rules out /tmp and /dev/shm.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$repo/build/lanternwick}
[[ -x $bin ]] || { echo "sftp_bench: no program at $bin" >&2; exit 1; }
bin=$(realpath "$bin")
[[ $(id -u) -eq 0 ]] || { echo "sftp_bench: run as root (sshd's chroot needs it)" >&2; exit 1; }
[[ -x /usr/sbin/sshd ]] || { echo "sftp_bench: install openssh-server (scripts/install-deps)" >&2; exit 1; }

scratch=${BENCH_DIR:-$(mktemp -d /run/lw-sftp-bench.XXXXXX)}
mkdir -p "$scratch"
chmod 755 "$scratch"
mounted=no
if [[ -z ${BENCH_DIR:-} ]] && mount -t tmpfs -o size=6g,mode=755 tmpfs "$scratch" 2>/dev/null; then
  mounted=yes
fi
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "${scratch:?}"/*
  if [[ $mounted == yes ]]; then umount "$scratch"; fi
  rmdir "$scratch" 2>/dev/null || true
}
trap cleanup EXIT

calc() { awk "BEGIN { print $* }"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "sftp_bench: nothing listens on port $1" >&2
  cat "$scratch/sshd.log" "$scratch/lw.log" >&2 2>/dev/null || true
  exit 1
}
# utime + stime + cutime + cstime of a process, in seconds (children count
# once reaped: sshd forks one process per connection).
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / hz }' "/proc/$1/stat"
}

ssh-keygen -q -t ed25519 -N "" -C "" -f "$scratch/client_key"
pub=$(cat "$scratch/client_key.pub")

# --- OpenSSH sshd with internal-sftp, chrooted ---
sshd_port=$(free_port)
mkdir -p /run/sshd "$scratch/sshd_root/in"
chmod 755 "$scratch/sshd_root"
ssh-keygen -q -t ed25519 -N "" -f "$scratch/sshd_host_key"
echo "$pub" > "$scratch/authorized_keys"
cat > "$scratch/sshd_config" <<CFG
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $scratch/sshd_host_key
PidFile $scratch/sshd.pid
AuthorizedKeysFile $scratch/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
ChrootDirectory $scratch/sshd_root
ForceCommand internal-sftp
CFG
/usr/sbin/sshd -D -e -f "$scratch/sshd_config" 2>"$scratch/sshd.log" &
sshd_pid=$!
pids+=("$sshd_pid")

# --- Lanternwick ---
lw_port=$(free_port)
mkdir -p "$scratch/lw/data/files/bench/in"
hash=$(python3 - <<'PY'
import ctypes
lib = ctypes.CDLL("libcrypt.so.1")
lib.crypt_gensalt.restype = ctypes.c_char_p
lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
lib.crypt.restype = ctypes.c_char_p
lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
print(lib.crypt(b"unused-password", lib.crypt_gensalt(b"$2a$", 10, None, 0)).decode())
PY
)
cat > "$scratch/lw/data/state.json" <<JSON
{"admin_hash": "$hash", "users": [{"username": "bench", "password_hash": "$hash",
  "authorized_keys": ["$pub"], "root": "bench", "read_only": false, "enabled": true}]}
JSON
chmod 600 "$scratch/lw/data/state.json"
cat > "$scratch/lw/config.json" <<JSON
{"sftp_address": "127.0.0.1:$lw_port", "admin_address": "127.0.0.1:$(free_port)",
 "portal_address": "127.0.0.1:$(free_port)", "data_directory": "./data"}
JSON
(cd "$scratch/lw" && exec "$bin") 2>"$scratch/lw.log" &
lw_pid=$!
pids+=("$lw_pid")

wait_port "$sshd_port"
wait_port "$lw_port"

declare -A target=([sshd]="root@127.0.0.1" [ours]="bench@127.0.0.1")
declare -A port=([sshd]=$sshd_port [ours]=$lw_port)
declare -A pid=([sshd]=$sshd_pid [ours]=$lw_pid)
declare -A remote_dir=([sshd]="$scratch/sshd_root" [ours]="$scratch/lw/data/files/bench")

# Runs a batch against one server; prints "seconds cpu_seconds".
run_batch() {  # server batch-text
  local who=$1 batch=$2 t0 t1 c0 c1
  c0=$(cpu_seconds "${pid[$who]}")
  t0=$(date +%s.%N)
  sftp -q -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o IdentitiesOnly=yes -o IdentityAgent=none -o LogLevel=ERROR -i "$scratch/client_key" \
    -P "${port[$who]}" -b - "${target[$who]}" <<<"$batch" >/dev/null
  t1=$(date +%s.%N)
  sleep 0.3  # lets sshd reap the connection's process, so its CPU is counted
  c1=$(cpu_seconds "${pid[$who]}")
  echo "$(calc "$t1 - $t0") $(calc "$c1 - $c0")"
}

gib=$((1024 * 1024 * 1024))
echo "sftp_bench: scratch folder $scratch (tmpfs: $mounted)" >&2
head -c "$gib" /dev/urandom > "$scratch/big.bin"
mkdir -p "$scratch/small"
for i in $(seq -w 1 1000); do head -c 4096 /dev/urandom > "$scratch/small/f$i"; done
for who in sshd ours; do
  mkdir -p "${remote_dir[$who]}/list"
  (cd "${remote_dir[$who]}/list" && seq -w 1 10000 | sed 's/^/entry-/' | xargs touch)
done

declare -A up up_cpu down down_cpu small list
for who in sshd ours; do
  read -r s c < <(run_batch "$who" "put $scratch/big.bin in/big.bin")
  up[$who]=$(calc "$gib / 1000000 / $s"); up_cpu[$who]=$c
  read -r s c < <(run_batch "$who" "get in/big.bin $scratch/down.bin")
  cmp -s "$scratch/big.bin" "$scratch/down.bin" || { echo "sftp_bench: $who returned other bytes" >&2; exit 1; }
  rm -f "$scratch/down.bin" "${remote_dir[$who]}/in/big.bin"
  down[$who]=$(calc "$gib / 1000000 / $s"); down_cpu[$who]=$c
  read -r s c < <(run_batch "$who" "put $scratch/small/* in/")
  small[$who]=$(calc "1000 / $s")
  best=""
  for _ in 1 2 3; do
    read -r s c < <(run_batch "$who" "ls -l list")
    if [[ -z $best ]] || (( $(calc "($s < $best)") )); then best=$s; fi
  done
  list[$who]=$(calc "10000 / $best")
done

row() {  # label unit sshd ours
  printf "%-34s %12.1f %12.1f %8.2fx\n" "$1" "$2" "$3" "$(calc "$3 / $2")"
}
printf "%-34s %12s %12s %9s\n" "" "sshd" "lanternwick" "ratio"
row "1 GiB upload (MB/s)" "${up[sshd]}" "${up[ours]}"
row "1 GiB download (MB/s)" "${down[sshd]}" "${down[ours]}"
row "1000 x 4 KiB upload (files/s)" "${small[sshd]}" "${small[ours]}"
row "listing 10,000 entries (entries/s)" "${list[sshd]}" "${list[ours]}"
printf "%-34s %12.2f %12.2f\n" "server CPU s per GiB, upload" "${up_cpu[sshd]}" "${up_cpu[ours]}"
printf "%-34s %12.2f %12.2f\n" "server CPU s per GiB, download" "${down_cpu[sshd]}" "${down_cpu[ours]}"
echo "(ratio: lanternwick / sshd; each small-file open writes one audit event, a state save + backup)"
