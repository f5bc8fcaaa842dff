#!/usr/bin/env bash
# HTTPS throughput beside nginx, on loopback, in one run: a 1 GiB download
# through ServeContent and a 100 MiB multipart upload streamed to disk.
# Both servers use the same ECDSA P-256 certificate, the same file and curl
# as the client. Prints MiB/s for each, the ratio, and our peak RSS during
# the download.
# Usage: bench/http_bench.sh [build-dir]   (needs http_bench_server built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
server_bin="$build/bench/http_bench_server"
[[ -x "$server_bin" ]] || { echo "build $server_bin first" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing: scripts/install-deps" >&2; exit 1; }

work=$(mktemp -d /tmp/lw-http-bench-XXXXXX)
our_port=18443
nginx_port=18444
our_pid=""
cleanup() {
  [[ -n "$our_pid" ]] && kill "$our_pid" 2>/dev/null || true
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

mkdir -p "$work/www" "$work/ours-up" "$work/www/upload" "$work/tmp"
echo "making the 1 GiB file and the 100 MiB upload body..."
head -c $((1 << 30)) /dev/urandom > "$work/www/file"
boundary=lanternwickbench0123456789
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="up.bin"\r\nContent-Type: application/octet-stream\r\n\r\n' "$boundary"
  head -c $((100 << 20)) /dev/urandom
  printf -- '\r\n--%s--\r\n' "$boundary"
} > "$work/body"
cat "$work/www/file" "$work/body" > /dev/null  # both servers read from the page cache

cat > "$work/nginx.conf" <<CONF
user root;  # the temporary folder is ours alone
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location /upload/ {
      dav_methods PUT;
      client_max_body_size 1g;
      client_body_buffer_size 1m;
    }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"
"$server_bin" "127.0.0.1:$our_port" "$work/cert.pem" "$work/key.pem" "$work/www/file" "$work/ours-up" \
  2> "$work/ours.log" &
our_pid=$!
for _ in $(seq 50); do
  curl -s --cacert "$work/cert.pem" -o /dev/null "https://127.0.0.1:$our_port/nothing" && \
  curl -s --cacert "$work/cert.pem" -o /dev/null "https://127.0.0.1:$nginx_port/" && break
  sleep 0.1
done

curl_common=(-s --cacert "$work/cert.pem" --max-time 120)
# Best of three runs, in bytes per second.
best() {
  local best=0 v
  for _ in 1 2 3; do
    v=$("$@")
    v=${v%.*}
    (( v > best )) && best=$v
  done
  echo "$best"
}
download() { curl "${curl_common[@]}" -o /dev/null -w '%{speed_download}' "$1"; }
upload() { curl "${curl_common[@]}" -o /dev/null -w '%{speed_upload}' -T "$work/body" "$@"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo 5 > "/proc/$our_pid/clear_refs" 2>/dev/null || true  # peak RSS counts from here
ours_dl=$(best download "https://127.0.0.1:$our_port/file")
peak=$(awk '/VmHWM/ { print $2 " " $3 }' "/proc/$our_pid/status")
nginx_dl=$(best download "https://127.0.0.1:$nginx_port/file")
# An upload takes a fraction of a second, so one run says little: the two
# servers take turns, seven runs each, and we keep the best rate and the
# server's CPU time (all threads, user + system) per upload, which the load
# of the machine disturbs far less.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done; echo "$t"; }
hz=$(getconf CLK_TCK)
nginx_workers=$(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')
ours_up=0 nginx_up=0 ours_cpu=0 nginx_cpu=0
runs=7
for _ in $(seq $runs); do
  t0=$(ticks "$our_pid")
  v=$(upload -X POST -H "Content-Type: multipart/form-data; boundary=$boundary" "https://127.0.0.1:$our_port/upload")
  ours_cpu=$((ours_cpu + $(ticks "$our_pid") - t0)); v=${v%.*}; (( v > ours_up )) && ours_up=$v
  # shellcheck disable=SC2086
  t0=$(ticks $nginx_workers)
  v=$(upload -H "Content-Type: multipart/form-data; boundary=$boundary" "https://127.0.0.1:$nginx_port/upload/up.bin")
  # shellcheck disable=SC2086
  nginx_cpu=$((nginx_cpu + $(ticks $nginx_workers) - t0)); v=${v%.*}; (( v > nginx_up )) && nginx_up=$v
done
cpu_ms() { awk -v t="$1" -v hz="$hz" -v n="$runs" 'BEGIN { printf "%.0f", t * 1000 / hz / n }'; }
[[ $(stat -c %s "$work/ours-up/up.bin") -eq $((100 << 20)) ]] || echo "WARNING: our upload is not 100 MiB" >&2

printf '%-28s %10s %10s %8s\n' "" "ours" "nginx" "ratio"
printf '%-28s %10s %10s %8s\n' "download 1 GiB (MiB/s)" "$(mib "$ours_dl")" "$(mib "$nginx_dl")" "$(ratio "$ours_dl" "$nginx_dl")"
printf '%-28s %10s %10s %8s\n' "upload 100 MiB (MiB/s)" "$(mib "$ours_up")" "$(mib "$nginx_up")" "$(ratio "$ours_up" "$nginx_up")"
printf '%-28s %10s %10s %8s\n' "server CPU ms per upload" "$(cpu_ms "$ours_cpu")" "$(cpu_ms "$nginx_cpu")" \
  "$(ratio "$ours_cpu" "$nginx_cpu")"
echo "our peak RSS during the downloads: $peak"
