# The disk layout, shared by build-image.sh and run.sh (sizes in MiB).
# shellcheck disable=SC2034 # used by the scripts that source it
env_offset=0x100000
env_size=0x4000
boot_start_mib=4
boot_mib=16
part_mib=64
a_start_mib=$((boot_start_mib + boot_mib))
b_start_mib=$((a_start_mib + part_mib))
data_mib=256
data_start_mib=$((b_start_mib + part_mib))
disk_mib=$((data_start_mib + data_mib + 1))
