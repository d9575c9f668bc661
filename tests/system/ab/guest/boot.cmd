# boot.scr of the A/B test disk (Debian's U-Boot for QEMU has no bootcount, so
# this script keeps the trial counter itself, under U-Boot's usual names).
#
# The U-Boot environment is stored raw at 1 MiB of the disk, 16 KiB, in the
# format libubootenv reads and writes. Variables:
#   boot_part          part to boot in the env flavour: a or b
#   upgrade_available  1 while a new part is on trial
#   bootcount          trial boots so far; at bootlimit the other part boots
#   rollback           the part given up after a failed trial, or none
#   boot_part_from     env: boot_part names the part;
#                      morvaneboot: the word at offset 6 of /qor/morvaneboot.data
#                      on the data partition does (10 = a, 11 = b)
echo "QBOOT: boot script"
setenv envaddr 0x6000000
setenv mvaddr 0x6100000
setenv ramdisk_addr_r 0x10000000
setenv boot_part a
setenv upgrade_available 0
setenv bootcount 0
setenv bootlimit 3
setenv rollback none
setenv boot_part_from env
virtio read ${envaddr} 0x800 0x20
if env import -c ${envaddr} 0x4000; then echo "QBOOT: env loaded"; else echo "QBOOT: no valid env, defaults"; fi

setenv want ${boot_part}
if test "${boot_part_from}" = "morvaneboot"; then
  mw.b ${mvaddr} 0 0x100
  if ext4load virtio 0:4 ${mvaddr} /qor/morvaneboot.data; then
    if itest.w *0x6100006 == 0xb; then setenv want b; else setenv want a; fi
  else
    echo "QBOOT: no morvaneboot.data, booting a"
    setenv want a
  fi
fi
if test "${want}" = "a"; then setenv other b; else setenv other a; fi

if test "${upgrade_available}" = "1"; then
  if itest ${bootcount} -ge ${bootlimit}; then
    echo "QBOOT: part ${want} failed ${bootcount} trial boots (bootlimit ${bootlimit}): falling back to ${other}"
    setenv rollback ${want}
    setenv boot_part ${other}
    setenv upgrade_available 0
    setenv bootcount 0
  else
    # no setexpr in this U-Boot build
    if test "${bootcount}" = "0"; then setenv bootcount 1
    elif test "${bootcount}" = "1"; then setenv bootcount 2
    elif test "${bootcount}" = "2"; then setenv bootcount 3
    elif test "${bootcount}" = "3"; then setenv bootcount 4
    else setenv bootcount 9
    fi
    setenv rollback none
  fi
  env export -c -s 0x4000 ${envaddr} boot_part upgrade_available bootcount bootlimit rollback boot_part_from
  virtio write ${envaddr} 0x800 0x20
fi
# After a fall-back the word of morvaneboot.data may still name the failed
# part until the agent puts it back; rollback keeps it from booting again.
if test "${rollback}" = "${want}"; then setenv want ${other}; fi

if test "${want}" = "b"; then setenv rootpart 3; else setenv rootpart 2; fi
setenv bootargs "console=ttyS0,115200 root=/dev/vda${rootpart} rootfstype=ext4 rootwait panic=1 quiet qor.part=${want}"
echo "QBOOT: booting part ${want} upgrade_available=${upgrade_available} bootcount=${bootcount}"
if ext4load virtio 0:${rootpart} ${kernel_addr_r} /boot/vmlinuz; then
  if ext4load virtio 0:${rootpart} ${ramdisk_addr_r} /boot/initrd.img; then
    zboot ${kernel_addr_r} 0 ${ramdisk_addr_r} ${filesize}
  fi
fi
echo "QBOOT: part ${want} has no bootable kernel, resetting"
reset
