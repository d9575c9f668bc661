#!/usr/bin/env bash
# The development device API on one machine (see "Try the full polling flow on one machine" in README.md).
#
#   scripts/devapi.sh setup DIR [BUILD]     a certificate for 127.0.0.1/localhost in DIR, plus
#                                           DIR/releases and DIR/files; issued by the test CA of
#                                           the build tree BUILD (its agent trusts it as built),
#                                           else by a new CA in DIR
#   scripts/devapi.sh serve DIR [OPTIONS]   run qor-devapi with them; OPTIONS go to
#                                           qor-devapi (see qor-devapi --help)
#
# serve uses $QOR_DEVAPI, else qor-devapi on the PATH, else
# build/devapi/tools/devapi/qor-devapi.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  sed -n '4,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

setup() {
  local dir="$1" build="${2:-}"
  mkdir -p "$dir/releases" "$dir/files"
  dir="$(cd "$dir" && pwd)"
  umask 077
  local ca_pem="$dir/ca.pem" ca_key="$dir/ca.key"
  if [ -n "$build" ]; then
    # Test builds (QOR_BUILD_TESTS=ON) trust the CA in their test-ca folder.
    ca_pem="$build/test-ca/ca.pem" ca_key="$build/test-ca/ca.key"
    if [ ! -f "$ca_key" ]; then
      echo "no test CA at $build/test-ca: give a build tree configured with -DQOR_BUILD_TESTS=ON" >&2
      exit 1
    fi
    cp "$ca_pem" "$dir/ca.pem"
  elif [ ! -f "$dir/ca.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 3650 -subj "/CN=QOR devapi CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  fi
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$ca_pem" -CAkey "$ca_key" -CAserial "$dir/ca.srl" \
    -CAcreateserial -days 825 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  rm -f "$dir/server.csr" "$dir/server.ext" "$dir/ca.srl"
  chmod 644 "$dir/ca.pem" "$dir/server.pem"
  if [ -n "$build" ]; then
    build="$(cd "$build" && pwd)"
    cat <<EOF
Made $dir/server.pem, $dir/server.key (for 127.0.0.1 and localhost), issued by the test CA of $build,
which its qor trusts as built. Point it and the server at each other:

  export MORVANE_BACKEND_DEVICE=https://127.0.0.1:8443/ QOR_DEVAPI=$build/tools/devapi/qor-devapi

Then put signed releases in $dir/releases, their files in $dir/files, and run:

  $repo/scripts/devapi.sh serve $dir
EOF
    return
  fi
  cat <<EOF
Made $dir/ca.pem (the CA) and $dir/server.pem, $dir/server.key (for 127.0.0.1 and localhost).
Build the agent, qor-manifest and qor-devapi trusting that CA, pointed at the server:

  cmake -S $repo -B $repo/build/devapi -G Ninja -DQOR_DEFAULT_BACKEND_URL=https://127.0.0.1:8443/ -DQOR_EXTRA_CA_FILE=$dir/ca.pem
  cmake --build $repo/build/devapi

Then put signed releases in $dir/releases, their files in $dir/files, and run:

  $repo/scripts/devapi.sh serve $dir
EOF
}

serve() {
  local dir="$1"
  shift
  local server="${QOR_DEVAPI:-$(command -v qor-devapi || echo "$repo/build/devapi/tools/devapi/qor-devapi")}"
  if [ ! -x "$server" ]; then
    echo "no qor-devapi at $server: build it first (scripts/devapi.sh setup prints how)" >&2
    exit 1
  fi
  exec "$server" --cert "$dir/server.pem" --key "$dir/server.key" --releases "$dir/releases" \
    --files "$dir/files" --events-log "$dir/events.jsonl" "$@"
}

[ $# -ge 2 ] || usage
command="$1"
shift
case "$command" in
  setup) [ $# -ge 1 ] && [ $# -le 2 ] || usage; setup "$@" ;;
  serve) serve "$@" ;;
  *) usage ;;
esac
