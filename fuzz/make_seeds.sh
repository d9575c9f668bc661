#!/usr/bin/env bash
# Makes the fuzz keys and the seeds that need real tools: fresh minisign,
# ECDSA P-256 and CMS signer keys (only the public halves are kept, in
# fuzz/keys/), a manifest signed with each, the signed payload with its
# minisign and CMS signatures, and small ZIP archives made by the zip tool
# and by Python's zipfile (for names the zip tool will not write). The
# outputs are committed; run again only to replace them.
# Usage: fuzz/make_seeds.sh [QOR_MANIFEST_TOOL]
set -euo pipefail
cd "$(dirname "$0")/.."

tool="${1:-build/fuzz/tools/qor-manifest}"
if [ ! -x "$tool" ]; then
  cmake --build build/fuzz --target qor-manifest
fi
tool="$(realpath "$tool")"

keys=fuzz/keys
corpus=fuzz/corpus
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$keys" "$corpus"/{manifest,manifest_eddsa,manifest_ecdsa,manifest_pivit,minisign,cms,unzip,pubkey}

# ---- keys -------------------------------------------------------------------
minisign -G -W -p "$work/ed.pub" -s "$work/ed.key" >/dev/null
sed -n 2p "$work/ed.pub" >"$keys/eddsa.txt"

openssl ecparam -name prime256v1 -genkey -noout -out "$work/ec.pem" 2>/dev/null
echo "ecdsa:$(openssl ec -in "$work/ec.pem" -pubout -outform DER 2>/dev/null | tail -c 65 | base64 -w0)" \
  >"$keys/ecdsa.txt"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/cms.key" \
  -out "$work/cms.crt" -subj "/CN=fuzz signer" -days 36500 2>/dev/null
echo "pivit:$(openssl x509 -in "$work/cms.crt" -outform DER | base64 -w0)" >"$keys/pivit.txt"

for kind in eddsa ecdsa pivit; do
  cp "$keys/$kind.txt" "$corpus/pubkey/$kind"
done

# ---- manifests ----------------------------------------------------------------
cat >"$work/release.json" <<'JSON'
{"comment":"fuzz seed","id":"rel-7","ts":"2024-05-01T12:00:00Z","version":7,"name":"fuzz release",
 "signature":"","pre_install":"pre.sh","post_install":null,"post_reboot":"check-boot",
 "rootfs":{"name":"rootfs.img","download_location":"https://cdn.example/rootfs.img",
  "hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","pre_install":null,"post_install":"sync"},
 "files":[
  {"name":"app","install_location":"/opt/app/bin/app","download_location":"https://cdn.example/app",
   "hash":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae","pre_install":null,"post_install":"restart-app"},
  {"name":"web","install_location":"/srv/www","download_location":"inline://UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==",
   "hash":"fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9","pre_install":null,"post_install":null,"file_type":"archive"}],
 "status":null,"path":null}
JSON
cp "$work/release.json" "$corpus/manifest/release.json"
"$tool" payload "$work/release.json" >"$keys/payload.bin"

minisign -S -s "$work/ed.key" -m "$keys/payload.bin" -x "$work/payload.minisig" -t "fuzz seed" >/dev/null
openssl dgst -sha256 -sign "$work/ec.pem" -out "$work/payload.ecdsa" "$keys/payload.bin"
openssl cms -sign -binary -in "$keys/payload.bin" -signer "$work/cms.crt" -inkey "$work/cms.key" \
  -outform DER -out "$work/payload.p7s"

cp "$work/payload.minisig" "$corpus/minisign/signed.minisig"
cp "$work/payload.p7s" "$corpus/cms/signed.p7s"
"$tool" attach "$work/release.json" "$work/payload.minisig" -o "$corpus/manifest_eddsa/signed.json"
"$tool" attach "$work/release.json" "$work/payload.ecdsa" -o "$corpus/manifest_ecdsa/signed.json"
"$tool" attach "$work/release.json" "$work/payload.p7s" -o "$corpus/manifest_pivit/signed.json"
cp "$corpus/manifest_eddsa/signed.json" "$corpus/manifest/signed-eddsa.json"

# ---- ZIP archives -----------------------------------------------------------
(
  cd "$work"
  mkdir -p tree/sub/deeper
  printf 'hello\n' >tree/a.txt
  printf 'nested file\n' >tree/sub/deeper/b.txt
  ln -s ../a.txt tree/sub/link
  cd tree
  zip -q -0 ../stored.zip a.txt
  zip -q -r ../deflate.zip a.txt sub/deeper
  zip -q -Z bzip2 ../bzip2.zip a.txt
  zip -q --symlinks ../symlink.zip sub/link
  zip -q -P secret ../encrypted.zip a.txt
)
for z in stored deflate bzip2 symlink encrypted; do
  cp "$work/$z.zip" "$corpus/unzip/$z.zip"
done
python3 - "$corpus/unzip" <<'PY'
import sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(f"{out}/escape.zip", "w") as z:
    for name in ["../up.txt", "/abs.txt", "C:\\win\\x.txt", "a/./../b.txt", "link/through.txt", "dir/"]:
        z.writestr(name, "" if name.endswith("/") else "x")
PY
echo "seeds written to $corpus, keys to $keys"
