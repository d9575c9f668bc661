#!/usr/bin/env bash
# Image benchmark: a release whose root-file-system image is written into a
# file-backed part, once from a local file and once over HTTPS, next to the
# shell pipeline doing the same work. Not part of CI.
#
# The agent side is one whole `qor install` of the release (Custom mode, a
# script naming part a as running, switch and restart commands that do
# nothing): start, manifest verified, the image streamed into part b and
# hashed as it arrives, the part flushed, its page cache dropped, the image
# read back and hashed again, the statuses saved. The baseline is
#   cat IMAGE | tee >(sha256sum) | dd of=PART conv=fsync,notrunc; sha256sum PART
# (curl instead of cat over HTTPS), and for the local file once more with
# `openssl dgst -sha256` as the hasher. Targets: at least 1.0 of the baseline's
# speed, and a peak RSS of the agent under 24 MiB. Times are medians of
# BENCH_RUNS alternating runs after one warm-up run of each side, every run
# after the same preparation (outputs removed, `sync`).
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

for tool in nginx curl openssl minisign cmake sha256sum dd fallocate; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }

mkdir -p "$WORK"
cd "$WORK"

# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
bench_certificates
if [ ! -f device.pem ]; then
  leaf device "/CN=bench-device" 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n'
  ossl pkcs8 -topk8 -nocrypt -in device.key -out device.p8
fi

echo "building (release) in $BUILD ..." >&2
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF \
  -DQOR_EXTRA_CA_FILE="$WORK/ca.pem" >/dev/null
cmake --build "$BUILD" -j2 --target qor qor-manifest >/dev/null
QOR=$BUILD/qor
TOOL=$BUILD/tools/qor-manifest

# --- content: the image, the parts, the release key --------------------------------
mkdir -p www image
IMAGE=www/image.bin
if [ ! -f "$IMAGE" ] || [ "$(stat -c %s "$IMAGE")" -ne $((SIZE_MIB << 20)) ]; then
  echo "making a ${SIZE_MIB} MiB image ..." >&2
  head -c $((SIZE_MIB << 20)) /dev/urandom > "$IMAGE"
fi
IMAGE_HASH=$(sha256sum "$IMAGE" | cut -d' ' -f1)
# Part b is exactly the image's size, so the baseline's sha256sum of the part
# reads no more than the agent's read-back.
PART_A=$WORK/image/part-a PART_B=$WORK/image/part-b
[ -f "$PART_A" ] || fallocate -l 1M "$PART_A"
if [ ! -f "$PART_B" ] || [ "$(stat -c %s "$PART_B")" -ne $((SIZE_MIB << 20)) ]; then
  rm -f "$PART_B"
  fallocate -l $((SIZE_MIB << 20)) "$PART_B"
fi
[ -f release.key ] || minisign -G -W -f -p release.pub -s release.key >/dev/null
printf '#!/bin/sh\necho a\n' > image/which-part
chmod +x image/which-part

# --- nginx on a free loopback port ----------------------------------------------------
PORT=$(free_port)
nginx_head image 64
cat >> nginx/image.conf <<EOF
  access_log off;
  server {
    listen 127.0.0.1:$PORT ssl;
    ssl_certificate $WORK/server.pem;
    ssl_certificate_key $WORK/server.key;
    root $WORK/www;
  }
}
EOF
nginx -c "$WORK/nginx/image.conf" -p "$WORK/nginx" &
NGINX_PID=$!
trap 'kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null || true' EXIT
URL="https://127.0.0.1:$PORT/image.bin"
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert ca.pem "$URL" -r 0-0 && break
  sleep 0.1
done

# --- releases and configuration ------------------------------------------------------
json_text() { python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$1"; }

# release NAME LOCATION: image/NAME.signed.json, a release of the image alone
release() {
  printf '{"id":"image-%s","ts":"2026-12-18T00:00:00Z","version":1,"name":"image","signature":"","files":[],' \
    "$1" > "image/$1.json"
  printf '"rootfs":{"name":"rootfs","download_location":"%s","hash":"%s"}}' "$2" "$IMAGE_HASH" >> "image/$1.json"
  "$TOOL" payload "image/$1.json" > "image/$1.payload"
  minisign -S -s release.key -m "image/$1.payload" -x "image/$1.sig" >/dev/null
  "$TOOL" attach "image/$1.json" "image/$1.sig" -o "image/$1.signed.json"
}
release local "$WORK/$IMAGE"
release https "$URL"

{
  printf '{"persistent_directory":"%s/image/data","name":"bench","public_keys":["%s"],' "$WORK" "$(sed -n 2p release.pub)"
  printf '"device_id":"bench","device_token":"bench-token","device_certificate_pem":%s,' "$(json_text device.pem)"
  printf '"device_private_key_pem":%s,"single_check":true,"disable_reporting":true,' "$(json_text device.p8)"
  printf '"bootloader":"custom","part_a":"%s","part_b":"%s","determine_boot_part_script":"%s",' \
    "$PART_A" "$PART_B" "$WORK/image/which-part"
  printf '"switch_part_command":"true","reboot_command":"true"}'
} > image/config.json

# --- measurements ----------------------------------------------------------------------
PREPARE="rm -rf '$WORK/image/data'; mkdir -p '$WORK/image/data'; sync"
agent() {
  echo "exec '$QOR' --config '$WORK/image/config.json' install '$WORK/image/$1.signed.json'"
}
# The written bytes must be the image: a run that leaves anything else fails.
CHECK="test \"\$(cmp -n $((SIZE_MIB << 20)) '$WORK/$IMAGE' '$PART_B' && echo same)\" = same"
# pipeline SOURCE [HASHER]: the baseline, with sha256sum or another hasher
pipeline() {
  local hash=${2:-sha256sum}
  echo "$1 | tee >($hash >/dev/null) | dd of='$PART_B' bs=1M conv=fsync,notrunc status=none && $hash '$PART_B'"
}

echo "measuring (medians of $RUNS alternating runs) ..." >&2
ab "$PREPARE" "$(agent local)" "$(pipeline "cat '$WORK/$IMAGE'")"
LOCAL_SECS=$A_SECS LOCAL_RSS=$A_RSS LOCAL_CPU=$A_CPU LOCAL_BASE=$B_SECS LOCAL_BASE_CPU=$B_CPU
bash -c "$CHECK" || { echo "part b does not hold the image after the local runs" >&2; exit 1; }
ab "$PREPARE" "$(agent https)" "$(pipeline "curl -s --cacert '$WORK/ca.pem' '$URL'")"
HTTPS_SECS=$A_SECS HTTPS_RSS=$A_RSS HTTPS_CPU=$A_CPU HTTPS_BASE=$B_SECS HTTPS_BASE_CPU=$B_CPU
bash -c "$CHECK" || { echo "part b does not hold the image after the HTTPS runs" >&2; exit 1; }
# Debian's sha256sum hashes at a fraction of OpenSSL's speed: the same local
# pipeline with `openssl dgst -sha256` shows what the hashing tool is worth.
ab "$PREPARE" "$(agent local)" "$(pipeline "cat '$WORK/$IMAGE'" "openssl dgst -sha256")"
OSSL_SECS=$A_SECS OSSL_RSS=$A_RSS OSSL_CPU=$A_CPU OSSL_BASE=$B_SECS OSSL_BASE_CPU=$B_CPU

# row NAME QOR_SECS QOR_CPU BASE_SECS BASE_CPU RSS_KIB
row() {
  awk -v name="$1" -v q="$2" -v qc="$3" -v b="$4" -v bc="$5" -v rss="$6" -v size=$((SIZE_MIB << 20)) 'BEGIN {
    r = b / q
    printf "%-26s %8.3f s %6.3f GB/s %5.2f cores %8.3f s %5.2f cores %6.2f >= 1.0 %-6s %5.1f MiB %s\n", name, q,
      size / q / 1e9, qc / q, b, bc / b, r, (r >= 1.0 ? "ok" : "MISSED"), rss / 1024, (rss < 24 * 1024 ? "ok" : "MISSED")
  }'
}
echo
printf 'image of %d MiB into a file-backed part, verify included\n' "$SIZE_MIB"
printf '%-26s %10s %11s %11s %10s %11s %6s %9s %9s\n' "image write" "qor" "" "" "baseline" "" "ratio" "" "peak RSS"
row "from a local file" "$LOCAL_SECS" "$LOCAL_CPU" "$LOCAL_BASE" "$LOCAL_BASE_CPU" "$LOCAL_RSS"
row "over HTTPS" "$HTTPS_SECS" "$HTTPS_CPU" "$HTTPS_BASE" "$HTTPS_BASE_CPU" "$HTTPS_RSS"
row "local, openssl dgst baseline" "$OSSL_SECS" "$OSSL_CPU" "$OSSL_BASE" "$OSSL_BASE_CPU" "$OSSL_RSS"
