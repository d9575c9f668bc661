# Shared by the benchmark scripts (sourced, in the scratch directory $WORK):
# certificates under one bench CA and the start of an nginx configuration.

ossl() { openssl "$@" 2>/dev/null; }

# leaf NAME SUBJECT EXTENSIONS: NAME.key and NAME.pem signed by the bench CA.
leaf() {
  ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2"
  printf '%b' "$3" > "$1.ext"
  ossl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile "$1.ext" -out "$1.pem"
}

# ca.pem (the release build trusts it) and server.pem/.key for 127.0.0.1.
bench_certificates() {
  if [ ! -f ca.pem ]; then
    ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
      -days 30 -subj "/CN=QOR Bench CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign"
  fi
  if [ ! -f server.pem ]; then
    leaf server "/CN=127.0.0.1" 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n'
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# nginx_head NAME CONNECTIONS: writes $WORK/nginx/NAME.conf up to the first
# lines inside "http {", every path under $WORK/nginx; callers append the rest.
# TLS 1.3 is on, as in current nginx releases by default (1.22 leaves it off).
nginx_head() {
  mkdir -p "$WORK/nginx/tmp"
  printf '%s\n' \
    "daemon off;" \
    "user root;" \
    "worker_processes 1;" \
    "pid $WORK/nginx/$1.pid;" \
    "error_log $WORK/nginx/error.log warn;" \
    "events { worker_connections $2; }" \
    "http {" \
    "  client_body_temp_path $WORK/nginx/tmp/body;" \
    "  proxy_temp_path $WORK/nginx/tmp/proxy;" \
    "  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;" \
    "  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;" \
    "  scgi_temp_path $WORK/nginx/tmp/scgi;" \
    "  ssl_protocols TLSv1.2 TLSv1.3;" > "$WORK/nginx/$1.conf"
}

# --- timing: medians of alternating runs -----------------------------------------
# Each comparison warms both sides with one untimed run each, then times RUNS
# rounds of A then B, every run after the same preparation, and keeps the
# median of each side (not the best: a lucky run says little on a shared
# machine).

now() { date +%s.%N; }

# Median of the numbers on stdin.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
    else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# timed COMMAND_LINE: runs it with bash; prints "seconds peak_rss_kib
# cpu_seconds" (the peak of the largest process it waited for; user and
# system time of all of them). Fails when the command fails.
timed() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -f '%M %U %S' -o "$WORK/rss.txt" bash -c "$1" >/dev/null 2>>"$WORK/bench-errors.log" || return 1
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'END { printf "%.6f %d %.2f\n", b - a, $1, $2 + $3 }' "$WORK/rss.txt"
}

# ab PREPARE A B: sets A_SECS and B_SECS (medians), A_CPU and B_CPU
# (medians of the CPU seconds) and A_RSS and B_RSS (the highest peak of any
# run, KiB). PREPARE is a command line run, untimed, before every run of
# either side.
ab() {
  local prepare=$1 a=$2 b=$3 out i secs rss cpu
  local -a ta=() tb=() ca=() cb=()
  A_RSS=0 B_RSS=0
  bash -c "$prepare"; timed "$a" >/dev/null || { echo "failed: $a" >&2; exit 1; }
  bash -c "$prepare"; timed "$b" >/dev/null || { echo "failed: $b" >&2; exit 1; }
  for ((i = 0; i < RUNS; i++)); do
    bash -c "$prepare"; out=$(timed "$a") || { echo "failed: $a" >&2; exit 1; }
    read -r secs rss cpu <<< "$out"; ta+=("$secs"); ca+=("$cpu"); [ "$rss" -gt "$A_RSS" ] && A_RSS=$rss
    bash -c "$prepare"; out=$(timed "$b") || { echo "failed: $b" >&2; exit 1; }
    read -r secs rss cpu <<< "$out"; tb+=("$secs"); cb+=("$cpu"); [ "$rss" -gt "$B_RSS" ] && B_RSS=$rss
  done
  A_SECS=$(printf '%s\n' "${ta[@]}" | median)
  B_SECS=$(printf '%s\n' "${tb[@]}" | median)
  A_CPU=$(printf '%s\n' "${ca[@]}" | median)
  B_CPU=$(printf '%s\n' "${cb[@]}" | median)
}
