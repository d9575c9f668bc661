#!/usr/bin/env bash
# Builds the A/B test disk without mounts or loop devices:
#   1 MiB   U-Boot environment (16 KiB, the format libubootenv writes)
#   p1      FAT boot partition with boot.scr
#   p2, p3  root parts a and b (ext4, read-only at run time): busybox, the
#           Debian cloud kernel with an initramfs, the real qor and its
#           libraries, fw_printenv, a small init
#   p4      ext4 data partition: signed releases and their images, the
#           agent's configurations and persistent directory, the installed file
# Usage: build-image.sh OUT_DIR QOR_BINARY QOR_MANIFEST_TOOL
# The kernel package is fetched with apt-get download into OUT_DIR/pkgs and
# unpacked there, never installed, and used again by later runs; KVER= picks
# another version.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
guest=$here/guest
out=$(mkdir -p "$1" && cd "$1" && pwd)
qor=$(realpath "$2")
tool=$(realpath "$3")
work=$out/work
rm -rf "$work"
mkdir -p "$work"
source "$here/layout.sh"

# ---- kernel -----------------------------------------------------------------
# The cloud kernel that linux-image-cloud-amd64 points at in the apt lists.
cloud_kernel() {
  apt-cache depends linux-image-cloud-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { sub("linux-image-", "", $2); print $2; exit }'
}
fetch_kernel() {
  mkdir -p "$out/pkgs/deb"
  (cd "$out/pkgs/deb" && apt-get download -q -o APT::Sandbox::User=root "linux-image-$kver" </dev/null)
}
# A kernel unpacked by an earlier run is used again (asking apt takes seconds).
kver=${KVER:-$(cat "$out/pkgs/kernel-version" 2>/dev/null || cloud_kernel)}
kroot=$out/pkgs/$kver
if [ -z "$kver" ] || [ ! -f "$kroot/boot/vmlinuz-$kver" ]; then
  if [ -z "$kver" ] || ! fetch_kernel; then
    # Old lists may name a kernel the archive no longer has.
    apt-get update -q </dev/null >/dev/null
    kver=${KVER:-$(cloud_kernel)}
    [ -n "$kver" ] || { echo "build-image: no linux-image-cloud-amd64 in the apt lists" >&2; exit 1; }
    kroot=$out/pkgs/$kver
    fetch_kernel
  fi
  rm -rf "$kroot"
  dpkg-deb -x "$out/pkgs/deb/linux-image-${kver}"_*.deb "$kroot"
  rm -f "$out/pkgs/deb/linux-image-${kver}"_*.deb
fi
echo "$kver" >"$out/pkgs/kernel-version"
modules=$kroot/lib/modules/$kver/kernel

# ---- initramfs: virtio modules, softdog, busybox ------------------------------
initrd=$work/initrd
mkdir -p "$initrd"/{bin,dev,proc,sys,newroot,lib/modules}
cp /usr/bin/busybox "$initrd/bin/"
for applet in sh mount umount insmod sed usleep mkdir switch_root; do
  ln -s busybox "$initrd/bin/$applet"
done
cp "$guest/initrd-init" "$initrd/init"
for m in drivers/virtio/virtio drivers/virtio/virtio_ring drivers/virtio/virtio_pci_modern_dev \
  drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci drivers/block/virtio_blk \
  drivers/watchdog/watchdog drivers/watchdog/softdog; do
  cp "$modules/$m.ko" "$initrd/lib/modules/"
done
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -6) >"$work/initrd.img"

# ---- root parts -------------------------------------------------------------
# What every image holds; each image then gets its version and its init.
common=$work/root-common
mkdir -p "$common"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,run,data,boot,var,lib64,lib/x86_64-linux-gnu}
ln -s /run/lock "$common/var/lock"
cp /usr/bin/busybox "$common/bin/"
for applet in $(busybox --list); do
  [ -e "$common/bin/$applet" ] || ln -s busybox "$common/bin/$applet"
done
cp "$guest"/qor-{reboot,switch-part,confirm-part,boot-part,health} "$common/usr/sbin/"
cp "$guest/fw_env.config" "$common/etc/fw_env.config"
cp "$qor" "$common/usr/bin/qor"
cp /usr/bin/fw_printenv "$common/usr/bin/"
ln -s fw_printenv "$common/usr/bin/fw_setenv"
# The guest runs the host's Debian userland libraries.
for lib in $(ldd "$qor" /usr/bin/fw_printenv | awk '/=> \// { print $3 }' | sort -u); do
  cp -L "$lib" "$common/lib/x86_64-linux-gnu/"
done
cp -L /lib64/ld-linux-x86-64.so.2 "$common/lib64/"
cp "$kroot/boot/vmlinuz-$kver" "$common/boot/vmlinuz"
cp "$work/initrd.img" "$common/boot/initrd.img"

# image NAME INIT: OUT/NAME.ext4, one part's size, whose version is NAME
image() {
  local root=$work/root-$1
  cp -a "$common" "$root"
  cp "$guest/$2" "$root/sbin/init"
  echo "$1" >"$root/etc/qor-image-version"
  mkfs.ext4 -q -F -L "qor-$1" -b 4096 -d "$root" "$work/$1.ext4" "${part_mib}M" >/dev/null
}
image v1 init
image v2 init
image broken init-fails

# ---- data partition ---------------------------------------------------------
data=$work/data
mkdir -p "$data"/{harness,releases,app,qor}
cp "$work/v2.ext4" "$data/releases/"
# One image travels compressed: the agent writes what zstd unpacks.
zstd -q -3 "$work/broken.ext4" -o "$data/releases/broken.ext4.zst"
echo "factory settings" >"$data/app/app.conf"
# morvaneboot.data in boot_directory: 6 bytes kept as they are, the word
# 10 (part a), then more bytes kept as they are.
printf 'QORB\x01\x02\x0a\x00QOR-TAIL' >"$data/qor/morvaneboot.data"

sha() { sha256sum "$1" | cut -d' ' -f1; }
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
pubkey=$(tail -n 1 "$work/release.pub")

# release NAME VERSION APP_CONF_TEXT [IMAGE POST_REBOOT]: a signed release in
# /data/releases/NAME.json with a file entry and, given IMAGE, a rootfs entry.
release() {
  local name=$1 version=$2 text=$3 img=${4:-} post_reboot=${5:-}
  printf '%s\n' "$text" >"$data/releases/$name.app.conf"
  local rootfs=null
  if [ -n "$img" ]; then
    rootfs="{\"name\":\"rootfs $img\",\"download_location\":\"/data/releases/$img\",\"hash\":\"$(sha "$data/releases/$img")\"}"
  fi
  local reboot=null
  [ -z "$post_reboot" ] || reboot="\"$post_reboot\""
  cat >"$work/$name.unsigned.json" <<JSON
{"id":"$name","ts":"2026-01-01T00:00:00Z","version":$version,"name":"$name","signature":"",
 "post_reboot":$reboot,"rootfs":$rootfs,
 "files":[{"name":"app.conf","install_location":"/data/app/app.conf",
           "download_location":"/data/releases/$name.app.conf","hash":"$(sha "$data/releases/$name.app.conf")"}]}
JSON
  "$tool" payload "$work/$name.unsigned.json" >"$work/$name.payload"
  minisign -S -H -s "$work/release.key" -m "$work/$name.payload" -x "$work/$name.minisig" >/dev/null
  "$tool" attach "$work/$name.unsigned.json" "$work/$name.minisig" -o "$data/releases/$name.json"
}
release files-1 1 "settings of release 1"
release ab-v2 2 "settings of release 2" v2.ext4 /usr/sbin/qor-health
release ab-broken 2 "settings of the broken release" broken.ext4.zst /usr/sbin/qor-health
release ab-v2-check-fails 2 "settings of release 2" v2.ext4 /bin/false

# config NAME EXTRA_JSON: /data/harness/NAME.json
config() {
  cat >"$data/harness/$1.json" <<JSON
{"persistent_directory":"/data/qor","name":"qemu a/b unit","public_keys":["$pubkey"],
 "device_id":"qemu-unit","device_token":"qemu-token","device_certificate_pem":"","device_private_key_pem":"",
 "single_check":true$2}
JSON
}
parts='"part_a":"/dev/vda2","part_b":"/dev/vda3","reboot_command":"/usr/sbin/qor-reboot"'
config files ''
config custom ",\"bootloader\":\"Custom\",$parts,\"switch_part_command\":\"/usr/sbin/qor-switch-part\""
config custom-hooks ",\"bootloader\":\"Custom\",$parts,\"switch_part_command\":\"/usr/sbin/qor-switch-part\",
 \"confirm_part_command\":\"/usr/sbin/qor-confirm-part\",\"determine_boot_part_script\":\"/usr/sbin/qor-boot-part\""
config morvane ",\"bootloader\":\"MorvaneUboot\",$parts"
mkfs.ext4 -q -F -L data -b 4096 -d "$data" "$work/data.ext4" "${data_mib}M" >/dev/null

# ---- boot partition and U-Boot environment ----------------------------------
mkimage -q -A x86 -T script -C none -n "qor a/b" -d "$guest/boot.cmd" "$work/boot.scr" >/dev/null
mkfs.vfat -C -n BOOT "$work/boot.vfat" $((boot_mib * 1024)) >/dev/null
mcopy -i "$work/boot.vfat" "$work/boot.scr" ::/boot.scr
printf '%s\n' boot_part=a upgrade_available=0 bootcount=0 bootlimit=3 rollback=none boot_part_from=env >"$work/env.txt"
mkenvimage -s $((env_size)) -o "$work/env.bin" "$work/env.txt"

# ---- the disk -----------------------------------------------------------------
disk=$out/disk.img
rm -f "$disk"
truncate -s $((disk_mib))M "$disk"
sfdisk -q "$disk" <<PARTS
label: dos
start=$((boot_start_mib * 2048)), size=$((boot_mib * 2048)), type=c, bootable
start=$((a_start_mib * 2048)), size=$((part_mib * 2048)), type=83
start=$((b_start_mib * 2048)), size=$((part_mib * 2048)), type=83
start=$((data_start_mib * 2048)), size=$((data_mib * 2048)), type=83
PARTS
put() { dd if="$1" of="$disk" bs=1M seek="$2" conv=notrunc,sparse status=none; }
dd if="$work/env.bin" of="$disk" bs=$((env_offset)) seek=1 conv=notrunc status=none
put "$work/boot.vfat" "$boot_start_mib"
put "$work/v1.ext4" "$a_start_mib"
put "$work/v1.ext4" "$b_start_mib"
put "$work/data.ext4" "$data_start_mib"
# What the checks compare slot contents with.
for img in v1 v2 broken; do sha "$work/$img.ext4" >"$out/$img.sha256"; done
rm -rf "$work"/root-* "$work/initrd" "$work"/*.ext4 "$work/boot.vfat"
echo "build-image: $disk (kernel $kver)"
