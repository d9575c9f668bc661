#!/usr/bin/env bash
# Benchmarks of the release build, each next to a baseline measured in the
# same run, printed as one table with the ratio. Not part of CI (needs a quiet
# machine).
#
#   start-up       qor start to its first request   vs curl fetching the same manifest
#   idle memory    polling agent, MQTT connected     vs mosquitto_sub on the same broker
#   read_manifest  parse + verify, per key kind      vs openssl speed: one verify
#   update rows    one whole update cycle of qor (manifest, download, install, flushes)
#                  vs one process per step doing the same work, flush included:
#     100 local files of 1 MiB    cp SRC/* DST/ && sync -f DST && openssl dgst -sha256 SRC/*
#     1000 local files of 4 KiB   the same pipeline
#     100 files of 1 MiB, HTTPS   one curl fetching all 100 URLs into files, sync -f,
#                                 one openssl dgst over them
#   idle polls     what agents that find nothing new cost one nginx, with and
#                  without connection reuse (bench/idle_poll.sh, as root)
#   download       1 GiB and zstd fetch_file (bench/download.sh)
#   image          1 GiB root-file-system image into a file-backed part
#                  (bench/image.sh, run last)
#
# Timed rows are medians of BENCH_RUNS alternating runs (qor, baseline, qor,
# ...) after one untimed warm-up run of each side; before every run the
# outputs are removed and the file systems synced, so no run pays for the
# previous one's writes.
#
# Environment: BENCH_DIR (scratch, default /tmp/qor-bench), BENCH_RUNS
# (default 5), BENCH_SKIP_DOWNLOAD=1 to leave out the downloads, BENCH_SKIP_IDLE=1
# the idle polls, BENCH_SKIP_IMAGE=1 the image rows.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
WORK=${BENCH_DIR:-/tmp/qor-bench}
RUNS=${BENCH_RUNS:-5}
BUILD=${BENCH_BUILD_DIR:-$SRC/build-bench-release}
export BENCH_DIR=$WORK BENCH_BUILD_DIR=$BUILD BENCH_RUNS=$RUNS

for tool in nginx curl openssl minisign mosquitto mosquitto_sub cmake g++ pkg-config python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }
export RUNS
mkdir -p "$WORK"
cd "$WORK"

# --- PKI: one CA for the HTTPS server, the broker and the device ---------------
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
bench_certificates
if [ ! -f device.pem ]; then
  leaf device "/CN=bench-device" 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n'
  ossl pkcs8 -topk8 -nocrypt -in device.key -out device.p8
fi

# --- release build --------------------------------------------------------------
echo "building (release) in $BUILD ..." >&2
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF \
  -DQOR_EXTRA_CA_FILE="$WORK/ca.pem" >/dev/null
cmake --build "$BUILD" -j2 --target qor qor-manifest >/dev/null
# shellcheck disable=SC2046
g++ -std=c++23 -O2 -DNDEBUG -I"$SRC/src" "$SRC/bench/manifest_bench.cpp" -Wl,--start-group "$BUILD"/libqor_mod_*.a -Wl,--end-group \
  $(pkg-config --libs libcurl libzstd libzip libmosquitto openssl fmt) -lpthread -o "$WORK/manifest_bench"
QOR=$BUILD/qor
TOOL=$BUILD/tools/qor-manifest

# --- release keys -----------------------------------------------------------------
[ -f release.key ] || minisign -G -W -f -p release.pub -s release.key >/dev/null
[ -f release-ec.pem ] || ossl ecparam -name prime256v1 -genkey -noout -out release-ec.pem
if [ ! -f release-cms.crt ]; then
  ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout release-cms.key \
    -out release-cms.crt -subj "/CN=release signer" -days 30
fi
KEY_EDDSA=$(sed -n 2p release.pub)
KEY_ECDSA="ecdsa:$(openssl ec -in release-ec.pem -pubout -outform DER 2>/dev/null | tail -c 65 | base64 -w0)"
KEY_PIVIT="pivit:$(openssl x509 -in release-cms.crt -outform DER | base64 -w0)"

# sign KIND UNSIGNED SIGNED
sign() {
  "$TOOL" payload "$2" > "$2.payload"
  case $1 in
    eddsa) minisign -S -s release.key -m "$2.payload" -x "$2.sig" >/dev/null ;;
    ecdsa) ossl dgst -sha256 -sign release-ec.pem -out "$2.sig" "$2.payload" ;;
    pivit) ossl cms -sign -binary -in "$2.payload" -signer release-cms.crt -inkey release-cms.key \
             -outform DER -out "$2.sig" ;;
  esac
  "$TOOL" attach "$2" "$2.sig" -o "$3"
}

# --- content: 100 files of 1 MiB, 1000 of 4 KiB, a manifest per source kind -----
mkdir -p www/files small api
for i in $(seq -w 1 100); do
  [ -f "www/files/f$i" ] || head -c 1048576 /dev/urandom > "www/files/f$i"
done
for i in $(seq -w 1 1000); do
  [ -f "small/s$i" ] || head -c 4096 /dev/urandom > "small/s$i"
done

PORT=$(free_port)
BROKER_PORT=$(free_port)
BASE="https://127.0.0.1:$PORT/"

# manifest VERSION SOURCE(http|local) DEST_DIR > unsigned manifest
manifest() {
  local version=$1 source=$2 dest=$3 sep="" location hash
  printf '{"id":"bench-%s","ts":"2026-12-15T00:00:00Z","version":%s,"name":"bench","signature":"","files":[' \
    "$version" "$version"
  for i in $(seq -w 1 100); do
    hash=$(sha256sum "www/files/f$i" | cut -d' ' -f1)
    if [ "$source" = http ]; then location="${BASE}files/f$i"; else location="$WORK/www/files/f$i"; fi
    printf '%s{"name":"f%s","install_location":"%s/f%s","download_location":"%s","hash":"%s"}' \
      "$sep" "$i" "$dest" "$i" "$location" "$hash"
    sep=","
  done
  printf ']}'
}
# small_manifest DEST_DIR > unsigned manifest of the 1000 small local files
small_manifest() {
  local sep=""
  printf '{"id":"bench-small","ts":"2026-12-15T00:00:00Z","version":1,"name":"bench","signature":"","files":['
  sha256sum small/* | while read -r hash path; do
    printf '%s{"name":"%s","install_location":"%s/%s","download_location":"%s","hash":"%s"}' \
      "$sep" "${path#small/}" "$1" "${path#small/}" "$WORK/$path" "$hash"
    sep=","
  done
  printf ']}'
}
manifest 1 http "$WORK/device" > api/http.unsigned.json
manifest 1 local "$WORK/device" > api/local.unsigned.json
small_manifest "$WORK/device" > api/small.unsigned.json
sign eddsa api/http.unsigned.json api/http.json
sign eddsa api/local.unsigned.json api/local.json
sign eddsa api/small.unsigned.json api/small.json
for kind in eddsa ecdsa pivit; do
  sign "$kind" api/http.unsigned.json "api/http-$kind.json"
done
cp api/http.json api/manifest.json

# --- nginx: the device API and the files -----------------------------------------
nginx_head run 256
{
  echo "  log_format stamp '\$msec \$request';"
  echo "  access_log $WORK/nginx/access.log stamp;"
} >> nginx/run.conf
cat >> nginx/run.conf <<EOF
  server {
    listen 127.0.0.1:$PORT ssl;
    ssl_certificate $WORK/server.pem;
    ssl_certificate_key $WORK/server.key;
    location = /manifest { default_type application/json; alias $WORK/api/manifest.json; }
    location = /update_events { return 200; }
    location /files/ { alias $WORK/www/files/; }
  }
}
EOF
cat > broker.conf <<EOF
per_listener_settings false
listener $BROKER_PORT 127.0.0.1
cafile $WORK/ca.pem
certfile $WORK/server.pem
keyfile $WORK/server.key
require_certificate true
allow_anonymous true
persistence false
log_dest none
user $(id -un)
EOF
: > nginx/access.log
nginx -c "$WORK/nginx/run.conf" -p "$WORK/nginx" &
NGINX_PID=$!
mosquitto -c broker.conf &
BROKER_PID=$!
AGENT_PID=""
SUB_PID=""
cleanup() {
  for pid in "$AGENT_PID" "$SUB_PID" "$BROKER_PID" "$NGINX_PID"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert ca.pem "${BASE}manifest" && break
  sleep 0.1
done
sleep 0.5  # the broker

# --- helpers ------------------------------------------------------------------------
json_text() { python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$1"; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) * 1000 }'; }

# config FILE EXTRA_JSON_MEMBERS
config() {
  printf '{"persistent_directory":"%s/data","name":"bench","public_keys":["%s"],"device_id":"bench",' \
    "$WORK" "$KEY_EDDSA" > "$1"
  printf '"device_token":"bench-token","device_certificate_pem":%s,"device_private_key_pem":%s%s}' \
    "$(json_text device.pem)" "$(json_text device.p8)" "$2" >> "$1"
}
fresh_device() { rm -rf "$WORK/data" "$WORK/device" "$WORK/baseline"; mkdir -p "$WORK/data" "$WORK/device" "$WORK/baseline"; }
run_qor() { MORVANE_BACKEND_DEVICE=$BASE "$QOR" --config "$1" >/dev/null 2>&1; }

echo "measuring (medians of $RUNS alternating runs) ..." >&2

# start-up: exec of qor to the first request nginx logs (state present,
# reporting off), alternating with curl making the same request
config single.json ',"single_check":true,"disable_reporting":true'
fresh_device
cp api/http.json api/manifest.json
startup=() curl_ms=()
for _ in $(seq "$RUNS"); do
  rm -rf "$WORK/data/morvane-persist/manifest.current" "$WORK/data/morvane-persist/manifest.tentative"
  : > nginx/access.log
  t0=$(now)
  MORVANE_BACKEND_DEVICE=$BASE "$QOR" --config single.json >/dev/null 2>&1 &
  AGENT_PID=$!
  for _ in $(seq 400); do grep -q "GET /manifest" nginx/access.log && break; sleep 0.005; done
  t1=$(awk '/GET \/manifest/ { print $1; exit }' nginx/access.log)
  kill "$AGENT_PID" 2>/dev/null || true
  wait "$AGENT_PID" 2>/dev/null || true
  AGENT_PID=""
  [ -n "$t1" ] && startup+=("$(ms "$t0" "$t1")")
  t0=$(now); curl -s -o /dev/null --cacert ca.pem -H "Authorization: Bearer bench-token" "${BASE}manifest"; t1=$(now)
  curl_ms+=("$(ms "$t0" "$t1")")
done
STARTUP_MS=$(printf '%s\n' "${startup[@]}" | median)
CURL_MS=$(printf '%s\n' "${curl_ms[@]}" | median)

# idle memory: a polling agent with MQTT connected, after its first cycle
fresh_device
config poll.json ",\"polling_interval_s\":\"3600\",\"mqtt_url\":\"mqtts://127.0.0.1:$BROKER_PORT\",\"mqtt_ca_cert_pem\":$(json_text ca.pem)"
cp api/local.json api/manifest.json
MORVANE_BACKEND_DEVICE=$BASE "$QOR" --config poll.json --log-level info > agent.log 2>&1 &
AGENT_PID=$!
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" --cafile ca.pem --cert device.pem --key device.key -t '#' \
  > sub.log 2>&1 &
SUB_PID=$!
for _ in $(seq 300); do [ -s sub.log ] && break; sleep 0.1; done  # the agent's system information arrived
sleep 2
IDLE_KIB=$(awk '/^VmRSS/ { print $2 }' "/proc/$AGENT_PID/status")
IDLE_ANON_KIB=$(awk '/^RssAnon/ { print $2 }' "/proc/$AGENT_PID/status")
IDLE_PSS_KIB=$(awk '/^Pss:/ { print $2 }' "/proc/$AGENT_PID/smaps_rollup")
SUB_KIB=$(awk '/^VmRSS/ { print $2 }' "/proc/$SUB_PID/status")
SUB_ANON_KIB=$(awk '/^RssAnon/ { print $2 }' "/proc/$SUB_PID/status")
MQTT_SEEN=$([ -s sub.log ] && echo yes || echo no)
kill "$AGENT_PID" "$SUB_PID" 2>/dev/null || true
wait "$AGENT_PID" "$SUB_PID" 2>/dev/null || true
AGENT_PID="" SUB_PID=""

# read_manifest per key kind (100-file manifest), next to one raw verify
RM_EDDSA=$("$WORK/manifest_bench" "$KEY_EDDSA" api/http-eddsa.json 2000)
RM_ECDSA=$("$WORK/manifest_bench" "$KEY_ECDSA" api/http-ecdsa.json 2000)
RM_PIVIT=$("$WORK/manifest_bench" "$KEY_PIVIT" api/http-pivit.json 2000)
speed_us() {  # microseconds per verify from openssl speed (verify/s is the last column)
  openssl speed -seconds 1 "$1" 2>/dev/null | awk '/verify\/s/ { header = 1; next }
    header && NF > 4 { print 1e6 / $NF; exit }'
}
V_ED=$(speed_us ed25519)
V_EC=$(speed_us ecdsap256)

# Updates, end to end: one single-check cycle of the agent against the shell
# doing the same work. Local rows read the manifest from a file (no network
# on either side); the HTTPS row gets it from the device API.
config local.json ',"single_check":true,"disable_reporting":true,"manifest_url":"'"$WORK"'/api/local.json"'
config small.json ',"single_check":true,"disable_reporting":true,"manifest_url":"'"$WORK"'/api/small.json"'
PREPARE="rm -rf '$WORK/data' '$WORK/device' '$WORK/baseline'; mkdir -p '$WORK/data' '$WORK/device' '$WORK/baseline'; sync"
agent() { echo "MORVANE_BACKEND_DEVICE=$BASE exec '$QOR' --config '$WORK/$1' && test -f '$WORK/device/$2'"; }
copy_hash() { echo "cp $1/* '$WORK/baseline/' && sync -f '$WORK/baseline' && openssl dgst -sha256 $1/* >/dev/null"; }
CURL_ALL="curl -sf --cacert '$WORK/ca.pem' '${BASE}files/f[001-100]' -o '$WORK/baseline/f#1'"
CURL_DONE="sync -f '$WORK/baseline' && openssl dgst -sha256 '$WORK'/baseline/* >/dev/null"

ab "$PREPARE" "$(agent local.json f100)" "$(copy_hash "'$WORK/www/files'")"
UPD_LOCAL=$A_SECS UPD_LOCAL_RSS=$A_RSS BASE_LOCAL=$B_SECS
ab "$PREPARE" "$(agent small.json s1000)" "$(copy_hash "'$WORK/small'")"
UPD_SMALL=$A_SECS UPD_SMALL_RSS=$A_RSS BASE_SMALL=$B_SECS
cp api/http.json api/manifest.json
ab "$PREPARE" "$(agent single.json f100)" "$CURL_ALL && $CURL_DONE"
UPD_HTTP=$A_SECS UPD_HTTP_RSS=$A_RSS BASE_HTTP=$B_SECS
# What fresh connections cost: the same curl with a new connection and a full
# handshake for every file, next to the one that keeps its connection (as the
# agent does for its three exchanges per file: HEAD, probe, range).
ab "$PREPARE" "$CURL_ALL -H 'Connection: close' --no-sessionid && $CURL_DONE" "$CURL_ALL && $CURL_DONE"
FRESH_HTTP=$A_SECS REUSE_HTTP=$B_SECS
cleanup
trap - EXIT

printf '\n%-46s %14s %30s %s\n' "measure" "qor" "baseline" "target"
printf '%-46s %11.1f ms %24.1f ms curl  %s\n' "start-up to first request" "$STARTUP_MS" "$CURL_MS" "< 50 ms"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
printf '%-46s %10s MiB %22s MiB sub  %s (mqtt seen: %s)\n' "idle RSS, polling, MQTT connected" \
  "$(mib "$IDLE_KIB")" "$(mib "$SUB_KIB")" "< 8 MiB" "$MQTT_SEEN"
printf '%-46s %10s MiB %22s MiB sub\n' "  of which private (RssAnon)" "$(mib "$IDLE_ANON_KIB")" "$(mib "$SUB_ANON_KIB")"
printf '%-46s %10s MiB\n' "  proportional set size (Pss)" "$(mib "$IDLE_PSS_KIB")"
printf '%-46s %11.1f us %19.1f us 1 verify\n' "read_manifest, 100 files, minisign" "$RM_EDDSA" "$V_ED"
printf '%-46s %11.1f us %19.1f us 1 verify\n' "read_manifest, 100 files, ECDSA P-256" "$RM_ECDSA" "$V_EC"
printf '%-46s %11.1f us %30s\n' "read_manifest, 100 files, CMS" "$RM_PIVIT" "-"

# row NAME QOR_SECS BASE_SECS BASELINE_NAME TARGET_SPEED_RATIO RSS_KIB: the speed
# ratio is baseline time / qor time (1.0: as fast as the baseline).
row() {
  awk -v name="$1" -v q="$2" -v b="$3" -v bname="$4" -v target="$5" -v rss="$6" 'BEGIN {
    r = b / q
    printf "%-34s %9.3f s %9.3f s  %-22s %6.2f  >= %-5s %s  %5.1f MiB %s\n", name, q, b, bname, r, target,
      (r >= target ? "ok    " : "MISSED"), rss / 1024, (rss < 24 * 1024 ? "ok" : "MISSED")
  }'
}
echo
printf '%-34s %11s %11s  %-22s %6s  %-8s %6s  %9s\n' "update, end to end" "qor" "baseline" "" "ratio" "target" "" "peak RSS"
row "100 local files of 1 MiB" "$UPD_LOCAL" "$BASE_LOCAL" "cp+sync -f+dgst" 0.8 "$UPD_LOCAL_RSS"
row "1000 local files of 4 KiB" "$UPD_SMALL" "$BASE_SMALL" "cp+sync -f+dgst" 0.5 "$UPD_SMALL_RSS"
row "100 files of 1 MiB over HTTPS" "$UPD_HTTP" "$BASE_HTTP" "curl+sync -f+dgst" 0.8 "$UPD_HTTP_RSS"
awk -v f="$FRESH_HTTP" -v r="$REUSE_HTTP" 'BEGIN {
  printf "  curl with a fresh connection and full handshake per file: %.3f s, %.2f ms more per connection\n",
    f, (f - r) * 10 }'

if [ "${BENCH_SKIP_IDLE:-0}" != "1" ]; then
  echo
  "$SRC/bench/idle_poll.sh"
fi
if [ "${BENCH_SKIP_DOWNLOAD:-0}" != "1" ]; then
  echo
  "$SRC/bench/download.sh"
fi
if [ "${BENCH_SKIP_IMAGE:-0}" != "1" ]; then
  echo
  "$SRC/bench/image.sh"
fi
