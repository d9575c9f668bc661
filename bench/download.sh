#!/usr/bin/env bash
# Download benchmark: fetch_file throughput and peak RSS next to curl,
# openssl and the shell pipelines doing the same work. Not part of CI.
#
# Builds the modules in release mode (trusting a CA made here), serves a 1 GiB
# file and a zstd-compressed file over HTTPS on loopback with nginx, and
# prints one table. Targets: fetch_file >= 0.85 x the single-core limit
# 1/(1/T + 1/H), where T is curl to /dev/null and H is SHA-256 at 8192-byte
# blocks; a zstd fetch_file >= 1.2 x `curl | zstd -d | tee`; peak RSS of the
# fetching process < 24 MiB. It also prints the same limit with Tr, curl
# fetching the ranges fetch_file must ask for (5242881 bytes, a new connection
# each), and fetch_file's ratio to it. Times are medians of BENCH_RUNS alternating runs
# (fetch_file, baseline, ...) after one warm-up run of each, every run after
# removing the outputs and syncing.
#
# Environment: BENCH_DIR (scratch, default /tmp/qor-bench), BENCH_SIZE_MIB
# (default 1024), BENCH_RUNS (default 3), BENCH_BUILD_DIR,
# BENCH_SOURCE_DIR (source tree to build, default this checkout).
set -euo pipefail

SRC=${BENCH_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
WORK=${BENCH_DIR:-/tmp/qor-bench}
SIZE_MIB=${BENCH_SIZE_MIB:-1024}
RUNS=${BENCH_RUNS:-3}
BUILD=${BENCH_BUILD_DIR:-$SRC/build-bench-release}

for tool in nginx curl openssl zstd cmake g++ pkg-config sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }

mkdir -p "$WORK"
cd "$WORK"

# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
bench_certificates

# --- release build of the modules and the driver ---------------------------------
echo "building (release) in $BUILD ..." >&2
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF \
  -DQOR_EXTRA_CA_FILE="$WORK/ca.pem" >/dev/null
cmake --build "$BUILD" -j2 --target qor >/dev/null
# shellcheck disable=SC2046
g++ -std=c++23 -O2 -DNDEBUG -I"$SRC/src" "$SRC/bench/fetch_bench.cpp" -Wl,--start-group "$BUILD"/libqor_mod_*.a -Wl,--end-group \
  $(pkg-config --libs libcurl libzstd libzip libmosquitto openssl fmt) -lpthread -o "$WORK/fetch_bench"

# --- content --------------------------------------------------------------------
mkdir -p www out
if [ ! -f www/plain.bin ] || [ "$(stat -c %s www/plain.bin)" -ne $((SIZE_MIB << 20)) ]; then
  echo "making ${SIZE_MIB} MiB of content ..." >&2
  head -c $((SIZE_MIB << 20)) /dev/urandom > www/plain.bin
  # Text-like content that compresses to about three quarters.
  # (base64 may get SIGPIPE when head has enough.)
  (set +o pipefail; head -c $((SIZE_MIB * 3 << 18)) /dev/urandom | base64 -w 76 | head -c $((SIZE_MIB << 20)) > plain.txt)
  zstd -q -f -3 plain.txt -o www/data.zst
  rm -f plain.txt
fi
PLAIN_HASH=$(sha256sum www/plain.bin | cut -d' ' -f1)
ZST_HASH=$(sha256sum www/data.zst | cut -d' ' -f1)
PLAIN_SIZE=$(stat -c %s www/plain.bin)
ZST_SIZE=$(stat -c %s www/data.zst)

# --- nginx on a free loopback port ----------------------------------------------
PORT=$(free_port)
nginx_head nginx 64
{
  echo "  access_log off;"
} >> nginx/nginx.conf
cat >> nginx/nginx.conf <<EOF
  server {
    listen 127.0.0.1:$PORT ssl;
    ssl_certificate $WORK/server.pem;
    ssl_certificate_key $WORK/server.key;
    root $WORK/www;
  }
}
EOF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
trap 'kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert ca.pem "https://127.0.0.1:$PORT/data.zst" -r 0-0 && break
  sleep 0.1
done
URL_PLAIN="https://127.0.0.1:$PORT/plain.bin"
URL_ZST="https://127.0.0.1:$PORT/data.zst"

# --- measurements -----------------------------------------------------------------
PREPARE="rm -f '$WORK'/out/*; sync"
CURL="curl -s --cacert '$WORK/ca.pem'"
fetch() { echo "exec '$WORK/fetch_bench' '$1' '$2' '$WORK/out/staged'"; }

echo "measuring (medians of $RUNS alternating runs) ..." >&2
ab "$PREPARE" "$(fetch "$URL_PLAIN" "$PLAIN_HASH")" "$CURL -o /dev/null '$URL_PLAIN'"
FETCH_SECS=$A_SECS FETCH_RSS=$A_RSS FETCH_CPU=$A_CPU T_SECS=$B_SECS T_CPU=$B_CPU
H_BPS=$(openssl speed -evp sha256 -bytes 8192 -seconds 3 -mr 2>/dev/null | awk -F: '/^\+F:/ { print $4 }')
ab "$PREPARE" "$(fetch "$URL_PLAIN" "$PLAIN_HASH")" "$CURL '$URL_PLAIN' | tee '$WORK/out/pipe.bin' | openssl dgst -sha256"
PIPE_SECS=$B_SECS PIPE_CPU=$B_CPU
ab "$PREPARE" "$(fetch "$URL_ZST" "$ZST_HASH")" "$CURL '$URL_ZST' | zstd -q -d | tee '$WORK/out/pipe.txt'"
ZFETCH_SECS=$A_SECS ZFETCH_RSS=$A_RSS ZFETCH_CPU=$A_CPU ZPIPE_SECS=$B_SECS ZPIPE_CPU=$B_CPU
# What the download pattern itself costs: the plain file received as
# fetch_file asks for it, in ranges of 5242881 bytes with a new connection and
# a full handshake each, next to one connection.
start=0
: > ranges.curl
while [ "$start" -lt "$PLAIN_SIZE" ]; do
  [ "$start" -eq 0 ] || echo next >> ranges.curl
  printf 'url = "%s"\nrange = "%d-%d"\noutput = "/dev/null"\nheader = "Connection: close"\nno-sessionid\ncacert = "%s"\nsilent\n' \
    "$URL_PLAIN" "$start" $((start + 5242880)) "$WORK/ca.pem" >> ranges.curl
  start=$((start + 5242881))
done
ab "$PREPARE" "curl -K '$WORK/ranges.curl'" "$CURL -o /dev/null '$URL_PLAIN'"
RANGES_SECS=$A_SECS ONE_SECS=$B_SECS
rm -f out/*

awk -v size="$PLAIN_SIZE" -v zsize="$ZST_SIZE" -v t="$T_SECS" -v h="$H_BPS" -v pipe="$PIPE_SECS" \
    -v fetch="$FETCH_SECS" -v rss="$FETCH_RSS" -v zpipe="$ZPIPE_SECS" -v zfetch="$ZFETCH_SECS" \
    -v zrss="$ZFETCH_RSS" -v nproc="$(nproc)" -v tc="$T_CPU" -v pc="$PIPE_CPU" -v fc="$FETCH_CPU" \
    -v zpc="$ZPIPE_CPU" -v zfc="$ZFETCH_CPU" -v ranges="$RANGES_SECS" -v one="$ONE_SECS" 'BEGIN {
  gb = 1e9
  T = size / t; H = h; L = 1 / (1 / T + 1 / H)
  TR = size / ranges; LR = 1 / (1 / TR + 1 / H)
  F = size / fetch; ZF = zsize / zfetch; ZP = zsize / zpipe; P = size / pipe
  printf "plain file %d bytes, zstd file %d bytes (GB/s of bytes received), %d cores\n\n", size, zsize, nproc
  printf "%-44s %10s %10s %12s %8s\n", "measure", "seconds", "GB/s", "peak RSS", "cores"
  printf "%-44s %10.3f %10.3f %12s %8.2f\n", "T  curl > /dev/null", t, T / gb, "-", tc / t
  printf "%-44s %10s %10.3f %12s\n", "H  openssl speed -evp sha256 (8192 B)", "-", H / gb, "-"
  printf "%-44s %10s %10.3f %12s\n", "single-core limit 1/(1/T+1/H)", "-", L / gb, "-"
  printf "%-44s %10.3f %10.3f %12s %8.2f\n", "curl | tee file | openssl dgst -sha256", pipe, P / gb, "-", pc / pipe
  printf "%-44s %10.3f %10.3f %9.1f MiB %8.2f\n", "fetch_file (plain)", fetch, F / gb, rss / 1024, fc / fetch
  printf "%-44s %10.3f %10.3f %12s %8.2f\n", "curl | zstd -d | tee file (zstd)", zpipe, ZP / gb, "-", zpc / zpipe
  printf "%-44s %10.3f %10.3f %9.1f MiB %8.2f\n", "fetch_file (zstd)", zfetch, ZF / gb, zrss / 1024, zfc / zfetch
  printf "%-44s %10.3f %10.3f\n", "curl > /dev/null again, one connection", one, size / one / gb
  printf "%-44s %10.3f %10.3f\n", "Tr the same in 5 MiB ranges, fresh connections", ranges, TR / gb
  printf "%-44s %10s %10.3f\n", "limit with those ranges 1/(1/Tr+1/H)", "-", LR / gb
  printf "\nthroughput ratio fetch_file / limit: %.2f (target >= 0.85) %s\n", F / L, (F / L >= 0.85 ? "ok" : "MISSED")
  printf "  fetch_file / limit with the ranges it must ask for: %.2f\n", F / LR
  printf "throughput ratio zstd fetch_file / curl | zstd -d | tee: %.2f (target >= 1.2) %s\n", ZF / ZP, \
    (ZF / ZP >= 1.2 ? "ok" : "MISSED")
  printf "peak RSS plain %.1f MiB, zstd %.1f MiB (target < 24 MiB) %s\n", rss / 1024, zrss / 1024, \
    (rss < 24 * 1024 && zrss < 24 * 1024 ? "ok" : "MISSED")
}'
