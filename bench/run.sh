#!/usr/bin/env bash
# Benchmarks of the release build, each next to a baseline measured in the
# same run, printed as one table. Not part of CI (needs a quiet machine).
#
#   start-up       qor start to its first request   vs curl fetching the same manifest
#   idle memory    polling agent, MQTT connected     vs mosquitto_sub on the same broker
#   read_manifest  parse + verify, per key kind      vs openssl speed: one verify
#   update         100 files of 1 MiB, end to end    vs curl | tee | openssl dgst per file (HTTPS)
#                                                    vs cp + openssl dgst per file (local)
#   download       1 GiB fetch_file (bench/download.sh, run last)
#
# Environment: BENCH_DIR (scratch, default /tmp/qor-bench), BENCH_RUNS (best
# of, default 5), BENCH_SKIP_DOWNLOAD=1 to leave out the 1 GiB download.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
WORK=${BENCH_DIR:-/tmp/qor-bench}
RUNS=${BENCH_RUNS:-5}
BUILD=${BENCH_BUILD_DIR:-$SRC/build-bench-release}
export BENCH_DIR=$WORK BENCH_BUILD_DIR=$BUILD

for tool in nginx curl openssl minisign mosquitto mosquitto_sub cmake g++ pkg-config python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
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

# --- content: 100 files of 1 MiB, a manifest per source kind ---------------------
mkdir -p www/files api
for i in $(seq -w 1 100); do
  [ -f "www/files/f$i" ] || head -c 1048576 /dev/urandom > "www/files/f$i"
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
manifest 1 http "$WORK/device" > api/http.unsigned.json
manifest 1 local "$WORK/device" > api/local.unsigned.json
sign eddsa api/http.unsigned.json api/http.json
sign eddsa api/local.unsigned.json api/local.json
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
now() { date +%s.%N; }
json_text() { python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$1"; }
best=""
keep_best() { best=$(awk -v a="$1" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }'); }

# config FILE EXTRA_JSON_MEMBERS
config() {
  printf '{"persistent_directory":"%s/data","name":"bench","public_keys":["%s"],"device_id":"bench",' \
    "$WORK" "$KEY_EDDSA" > "$1"
  printf '"device_token":"bench-token","device_certificate_pem":%s,"device_private_key_pem":%s%s}' \
    "$(json_text device.pem)" "$(json_text device.p8)" "$2" >> "$1"
}
fresh_device() { rm -rf "$WORK/data" "$WORK/device" "$WORK/baseline"; mkdir -p "$WORK/data" "$WORK/device" "$WORK/baseline"; }
run_qor() { MORVANE_BACKEND_DEVICE=$BASE "$QOR" --config "$1" >/dev/null 2>&1; }

echo "measuring (best of $RUNS) ..." >&2

# start-up: exec of qor to the first request nginx logs (state present, reporting off)
config single.json ',"single_check":true,"disable_reporting":true'
fresh_device
cp api/http.json api/manifest.json
startup=""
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
  [ -n "$t1" ] && keep_best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) * 1000 }')"
done
STARTUP_MS=$best
best=""
for _ in $(seq "$RUNS"); do
  t0=$(now); curl -s -o /dev/null --cacert ca.pem -H "Authorization: Bearer bench-token" "${BASE}manifest"; t1=$(now)
  keep_best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) * 1000 }')"
done
CURL_MS=$best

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

# 100-file update, end to end: the agent's single cycle vs the shell doing the same work
update_run() {  # update_run MANIFEST -> seconds of the best run
  best=""
  for _ in $(seq "$RUNS"); do
    fresh_device
    cp "$1" api/manifest.json
    t0=$(now); run_qor single.json || true; t1=$(now)
    [ -f "$WORK/device/f100" ] || { echo "update did not complete" >&2; exit 1; }
    keep_best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  done
  echo "$best"
}
UPD_HTTP=$(update_run api/http.json)
UPD_LOCAL=$(update_run api/local.json)
best=""
for _ in $(seq "$RUNS"); do
  fresh_device
  t0=$(now)
  for i in $(seq -w 1 100); do
    curl -s --cacert ca.pem "${BASE}files/f$i" | tee "$WORK/baseline/f$i" | openssl dgst -sha256 >/dev/null
  done
  t1=$(now)
  keep_best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
done
BASE_HTTP=$best
best=""
for _ in $(seq "$RUNS"); do
  fresh_device
  t0=$(now)
  for i in $(seq -w 1 100); do
    cp "www/files/f$i" "$WORK/baseline/f$i" && openssl dgst -sha256 "$WORK/baseline/f$i" >/dev/null
  done
  t1=$(now)
  keep_best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
done
BASE_LOCAL=$best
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
printf '%-46s %12.3f s %18.3f s curl|tee|dgst\n' "update, 100 x 1 MiB over HTTPS" "$UPD_HTTP" "$BASE_HTTP"
printf '%-46s %12.3f s %23.3f s cp+dgst\n' "update, 100 x 1 MiB local" "$UPD_LOCAL" "$BASE_LOCAL"

if [ "${BENCH_SKIP_DOWNLOAD:-0}" != "1" ]; then
  echo
  "$SRC/bench/download.sh"
fi
