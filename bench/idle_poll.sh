#!/usr/bin/env bash
# Idle polling: what devices that find nothing new cost one server. Agents
# poll back to back ("polling_interval_s": "0") a loopback nginx that answers
# every manifest request with 204, in three set-ups of the same server, each
# on a port of its own:
#
#   kept     keep-alive and TLS session tickets: the agent keeps its connection
#   resumed  the server closes every connection; the next one resumes the
#            TLS session with its ticket
#   full     the server closes every connection and offers no resumption:
#            a new connection and a full handshake per poll, as every
#            exchange had before the agent kept connections
#
# It runs in a network namespace of its own (unshare -n, as root), so the
# loopback counters in /proc/net/dev count its traffic alone: bytes on the
# wire per poll, both ways, TCP/IP headers included. Per set-up it prints the
# polls per second of one agent, the agent's and nginx's CPU time per poll,
# the polls one nginx core serves (1 / its CPU time per poll), the bytes per
# poll, and the polls per second of BENCH_AGENTS agents at once. Figures are
# medians of BENCH_RUNS rounds (kept, resumed, full, kept, ...) of
# BENCH_POLL_SECONDS each, after a warm-up of each agent.
#
# Environment: BENCH_DIR (scratch, default /tmp/qor-bench), BENCH_RUNS
# (default 5), BENCH_POLL_SECONDS (default 4), BENCH_AGENTS (default 4),
# BENCH_BUILD_DIR, BENCH_SOURCE_DIR (source tree to build, default this checkout).
set -euo pipefail

if [ -z "${QOR_BENCH_NETNS:-}" ]; then
  exec unshare -n env QOR_BENCH_NETNS=1 "$0" "$@"
fi
ip link set lo up

SRC=${BENCH_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
WORK=${BENCH_DIR:-/tmp/qor-bench}
RUNS=${BENCH_RUNS:-5}
SECONDS_PER_RUN=${BENCH_POLL_SECONDS:-4}
AGENTS=${BENCH_AGENTS:-4}
BUILD=${BENCH_BUILD_DIR:-$SRC/build-bench-release}

for tool in nginx minisign cmake unshare ip; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
mkdir -p "$WORK"
cd "$WORK"
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
bench_certificates

echo "building (release) in $BUILD ..." >&2
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF \
  -DQOR_EXTRA_CA_FILE="$WORK/ca.pem" >/dev/null
cmake --build "$BUILD" -j2 --target qor >/dev/null
QOR=$BUILD/qor
[ -f release.key ] || minisign -G -W -f -p release.pub -s release.key >/dev/null
KEY=$(sed -n 2p release.pub)

# --- nginx: one server per set-up -------------------------------------------------
declare -A PORT
for setup in kept resumed full; do PORT[$setup]=$(free_port); done
nginx_head idle 1024
cat >> nginx/idle.conf <<EOF
  log_format idle '\$server_port';
  access_log $WORK/nginx/idle.log idle;
  ssl_certificate $WORK/server.pem;
  ssl_certificate_key $WORK/server.key;
  server { listen 127.0.0.1:${PORT[kept]} ssl; location = /manifest { return 204; } }
  server { listen 127.0.0.1:${PORT[resumed]} ssl; keepalive_timeout 0; location = /manifest { return 204; } }
  server {
    listen 127.0.0.1:${PORT[full]} ssl; keepalive_timeout 0; ssl_session_tickets off;
    location = /manifest { return 204; }
  }
}
EOF
: > nginx/idle.log
nginx -c "$WORK/nginx/idle.conf" -p "$WORK/nginx" &
NGINX_PID=$!
AGENT_PIDS=()
cleanup() {
  for pid in "${AGENT_PIDS[@]}" "$NGINX_PID"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do
  [ -n "$(cat "/proc/$NGINX_PID/task/"*/children 2>/dev/null)" ] && break
  sleep 0.1
done
sleep 0.3

# --- measuring ----------------------------------------------------------------------
TICKS=$(getconf CLK_TCK)
# cpu_ticks PID...: user and system time of these processes.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
# nginx and its worker, one word each.
nginx_pids() { cat "/proc/$NGINX_PID/task/"*/children; echo "$NGINX_PID"; }
lo_bytes() { awk '$1 == "lo:" { print $2 }' /proc/net/dev; }
polls() { grep -c "^$1\$" nginx/idle.log || true; }

# run SETUP COUNT: COUNT agents poll the set-up's server; prints "polls/s
# agent_cpu_ms_per_poll nginx_cpu_us_per_poll bytes_per_poll".
run() {
  local setup=$1 count=$2 i port=${PORT[$1]} a0 a1 n0 n1 b0 b1 p0 p1
  local -a server
  AGENT_PIDS=()
  for ((i = 0; i < count; i++)); do
    rm -rf "idle/$setup-$i" && mkdir -p "idle/$setup-$i/data"
    printf '{"persistent_directory":"%s","name":"idle","public_keys":["%s"],"device_id":"idle-%s",%s}' \
      "$WORK/idle/$setup-$i/data" "$KEY" "$i" \
      '"device_token":"idle-token","device_certificate_pem":"-","device_private_key_pem":"-","polling_interval_s":"0","disable_reporting":true' \
      > "idle/$setup-$i/config.json"
    MORVANE_BACKEND_DEVICE="https://127.0.0.1:$port/" "$QOR" --config "idle/$setup-$i/config.json" \
      >/dev/null 2>&1 &
    AGENT_PIDS+=($!)
  done
  sleep 1.5  # start-up and the first polls
  read -ra server <<< "$(nginx_pids | tr '\n' ' ')"
  a0=$(cpu_ticks "${AGENT_PIDS[@]}"); n0=$(cpu_ticks "${server[@]}"); b0=$(lo_bytes); p0=$(polls "$port")
  sleep "$SECONDS_PER_RUN"
  a1=$(cpu_ticks "${AGENT_PIDS[@]}"); n1=$(cpu_ticks "${server[@]}"); b1=$(lo_bytes); p1=$(polls "$port")
  kill "${AGENT_PIDS[@]}" 2>/dev/null || true
  wait "${AGENT_PIDS[@]}" 2>/dev/null || true
  AGENT_PIDS=()
  awk -v p=$((p1 - p0)) -v s="$SECONDS_PER_RUN" -v a=$((a1 - a0)) -v n=$((n1 - n0)) -v b=$((b1 - b0)) \
    -v t="$TICKS" 'BEGIN { if (p == 0) { print "0 nan nan nan"; exit }
      printf "%.1f %.3f %.1f %.0f\n", p / s, a / t / p * 1e3, n / t / p * 1e6, b / p }'
}

echo "measuring (medians of $RUNS rounds of ${SECONDS_PER_RUN} s) ..." >&2
declare -A RATE CPU SERVER BYTES MANY
for setup in kept resumed full; do run "$setup" 1 >/dev/null; done
for ((r = 0; r < RUNS; r++)); do
  for setup in kept resumed full; do
    read -r rate cpu server bytes <<< "$(run "$setup" 1)"
    RATE[$setup]+="$rate " CPU[$setup]+="$cpu " SERVER[$setup]+="$server " BYTES[$setup]+="$bytes "
  done
done
for setup in kept resumed full; do
  read -r rate _ _ _ <<< "$(run "$setup" "$AGENTS")"
  MANY[$setup]=$rate
done
# med "A B C": the median of these numbers.
med() { local -a values; read -ra values <<< "$1"; printf '%s\n' "${values[@]}" | median; }

printf '\nidle polls (nothing new, 204) against one nginx core, %d cores here\n\n' "$(nproc)"
printf '%-9s %12s %14s %14s %16s %12s %14s\n' "set-up" "polls/s" "agent CPU" "nginx CPU" "polls per" "bytes" "polls/s"
printf '%-9s %12s %14s %14s %16s %12s %14s\n' "" "(1 agent)" "per poll" "per poll" "nginx core-s" "per poll" "($AGENTS agents)"
for setup in kept resumed full; do
  awk -v name="$setup" -v rate="$(med "${RATE[$setup]}")" -v cpu="$(med "${CPU[$setup]}")" \
    -v server="$(med "${SERVER[$setup]}")" -v bytes="$(med "${BYTES[$setup]}")" -v many="${MANY[$setup]}" 'BEGIN {
    printf "%-9s %12.1f %11.3f ms %11.1f us %16.0f %12.0f %14.1f\n", name, rate, cpu, server, 1e6 / server, bytes, many }'
done
