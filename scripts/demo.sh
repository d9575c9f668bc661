#!/usr/bin/env bash
# A real signed update on one machine, with no outside service: makes a demo
# release (a plain file, a ZIP archive and an inline file), signs it with a
# fresh minisign key, and has the agent install it with `install`.
# Usage: scripts/demo.sh [path/to/qor] [path/to/qor-manifest]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
qor="$(realpath "${1:-$repo/build/release/qor}")"
tool="$(realpath "${2:-$(dirname "$qor")/tools/qor-manifest}")"
demo="$repo/examples/demo"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p release device/etc
echo "old settings" > device/etc/app.conf

# The release files. Download locations are not signed, so they can point
# at this scratch folder; install locations (relative to here) are.
cp "$demo/files/app.conf" release/app.conf
(cd "$demo/files/bundle" && zip -q -X -r "$work/release/bundle.zip" .)
inline_version=$(base64 -w0 < "$demo/files/version.txt")
sha() { sha256sum "$1" | cut -d' ' -f1; }
sed -e "s|@RELEASE@|$work/release|g" \
    -e "s|@HASH_APP@|$(sha release/app.conf)|" \
    -e "s|@HASH_ZIP@|$(sha release/bundle.zip)|" \
    -e "s|@INLINE_VERSION@|$inline_version|" \
    -e "s|@HASH_VERSION@|$(sha "$demo/files/version.txt")|" \
    "$demo/manifest.template.json" > unsigned.json

# Sign the release: the tool prints the signed payload, minisign signs it.
minisign -G -W -p demo.pub -s demo.key > /dev/null
"$tool" payload unsigned.json > payload.bin
minisign -S -H -s demo.key -m payload.bin -x payload.minisig > /dev/null
"$tool" attach unsigned.json payload.minisig -o release.json
pubkey=$(tail -n 1 demo.pub)
sed -e "s|@PUBKEY@|$pubkey|" "$demo/config.template.json" > config.json

echo "== device before the update:"
find device -type f | sort | xargs -I{} sh -c 'echo "-- {}"; cat "{}"'
echo "== running: qor --config config.json --log-level info install release.json"
set +e
"$qor" --config config.json --log-level info install release.json
status=$?
set -e
echo "== agent exited with status $status"
echo "== device after the update:"
find device -type f | sort | xargs -I{} sh -c 'echo "-- {}"; cat "{}"'
echo "== installed manifest (data/morvane-persist/manifest.current):"
cat data/morvane-persist/manifest.current 2>/dev/null || echo "(none)"
echo
if [ "$status" -eq 0 ]; then
  grep -q '"status":"Pass"' data/morvane-persist/manifest.current ||
    { echo "demo failed: the release is not recorded as installed" >&2; exit 1; }
  cmp -s device/etc/app.conf "$demo/files/app.conf" ||
    { echo "demo failed: device/etc/app.conf was not replaced" >&2; exit 1; }
fi
exit $status
