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
    "  scgi_temp_path $WORK/nginx/tmp/scgi;" > "$WORK/nginx/$1.conf"
}
