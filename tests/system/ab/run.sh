#!/usr/bin/env bash
# Runs A/B scenarios on the disk that build-image.sh made, each on a fresh
# copy: QEMU (TCG) with Debian's U-Boot, one cold start per boot (warm resets
# hung now and then), a time-out per boot, and up to two more starts of a
# boot that hung or reset before U-Boot ran the boot script. After the last
# power-off the results are read from the image: the U-Boot environment with
# fw_printenv -c, files with debugfs, parts with dd.
# Usage: run.sh OUT_DIR SCENARIO...   (scenarios: see "scenarios" below)
# QOR_AB_BOOT_TIMEOUT: seconds per boot (default 150); QOR_AB_SILENCE_TIMEOUT:
# seconds without serial output that count as a hung boot (default 40).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "$1" && pwd)
shift
source "$here/layout.sh"
boot_timeout=${QOR_AB_BOOT_TIMEOUT:-150}
silence_timeout=${QOR_AB_SILENCE_TIMEOUT:-40}
uboot_rom=/usr/lib/u-boot/qemu-x86/u-boot.rom

# ---- one scenario's disk ------------------------------------------------------
run_dir=
disk=
data_fs() { echo "$disk?offset=$((data_start_mib * 1048576))"; }
# data_cat PATH: a file of the data partition, empty when missing
data_cat() { debugfs -R "cat $1" "$(data_fs)" 2>/dev/null; }
data_put() { debugfs -w -R "write $1 $2" "$(data_fs)" >/dev/null 2>&1; }
env_get() { fw_printenv -c "$run_dir/fw_env.config" -n "$1" 2>/dev/null; }
# part_sha PART: SHA-256 of the whole part (the images are a part's size)
part_sha() {
  local start=$a_start_mib
  [ "$1" = b ] && start=$b_start_mib
  dd if="$disk" bs=1M skip="$start" count="$part_mib" status=none | sha256sum | cut -d' ' -f1
}

# prepare SCENARIO CONFIG RELEASE [BOOT_PART_FROM]
prepare() {
  run_dir=$out/runs/$1
  rm -rf "$run_dir"
  mkdir -p "$run_dir"
  disk=$run_dir/disk.img
  cp --sparse=always "$out/disk.img" "$disk"
  echo "$disk $env_offset $env_size" >"$run_dir/fw_env.config"
  echo "/data/harness/$2.json /data/releases/$3.json" >"$run_dir/plan"
  data_put "$run_dir/plan" /harness/plan
  [ "$(data_cat /harness/plan)" = "$(cat "$run_dir/plan")" ] || { echo "cannot write the plan into $disk" >&2; return 1; }
  if [ -n "${4:-}" ]; then
    fw_setenv -c "$run_dir/fw_env.config" boot_part_from "$4"
  fi
}

# ---- booting ----------------------------------------------------------------
# boot_once LOG: one cold start; the guest's power-off, reboot or reset ends
# it, with status 0. A boot whose serial output stops for silence_timeout
# seconds, or that outlasts boot_timeout, is stopped with status 124.
# Without a VGA device U-Boot skips its video set-up, where it now and then
# hung or reset (right after "Loading Environment from nowhere").
boot_once() {
  local log=$1 pid size last=-1 quiet=0 elapsed=0
  : >"$log"
  qemu-system-x86_64 -M pc -accel tcg -smp 1 -m 512 \
    -bios "$uboot_rom" -display none -vga none -monitor none -serial "file:$log" -nic none \
    -no-user-config -no-reboot -drive "file=$disk,format=raw,if=virtio,cache=writeback" \
    </dev/null 2>"$log.stderr" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    elapsed=$((elapsed + 1))
    size=$(stat -c %s "$log")
    if [ "$size" != "$last" ]; then
      last=$size
      quiet=0
    else
      quiet=$((quiet + 1))
    fi
    if [ $quiet -ge "$silence_timeout" ] || [ $elapsed -ge "$boot_timeout" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" || true
      echo "   stopped after $elapsed s, the last $quiet s without output: $(tail -n 1 "$log" | tr -d '\r')"
      return 124
    fi
  done
  wait "$pid" || { local rc=$?; cat "$log.stderr" >&2; return $rc; }
}

uboot_runs=0
# boot_until_off MAX: boots until the guest powers off by itself.
boot_until_off() {
  local max=$1 n=0 start ended rc
  while [ $n -lt "$max" ]; do
    n=$((n + 1))
    uboot_runs=$n
    local log=$run_dir/boot-$n.log attempt
    # A start that hangs, or never reaches the boot script, is the emulator's
    # fault, not a trial boot: it is tried again, twice at most.
    for attempt in 1 2 3; do
      start=$SECONDS
      rc=0
      boot_once "$log" || rc=$?
      [ $rc -eq 0 ] || [ $rc -eq 124 ] || { echo "   boot $n: qemu-system-x86_64 failed with status $rc" >&2; return 1; }
      [ $rc -eq 124 ] || grep -q 'QBOOT: boot script' "$log" || rc=125
      [ $rc -ne 0 ] || break
      echo "   boot $n (attempt $attempt) $([ $rc -eq 124 ] && echo hung || echo "reset before the boot script")"
      mv "$log" "$log.failed-$attempt"
      [ $attempt -lt 3 ] || { echo "   boot $n failed three times" >&2; return 1; }
    done
    ended=reset
    grep -q 'QINIT: REBOOT' "$log" && ended=reboot
    grep -q 'QINIT: POWEROFF' "$log" && ended=power-off
    local booted
    booted=$(sed -n 's/.*QINIT: booted \(part=[ab] image=[^ ]*\).*/\1/p; s/.*QINIT: \(broken image .*\) exits.*/\1/p' "$log" | head -n 1)
    printf '   boot %d: %s, %s, %d s\n' "$n" "${booted:-no root started}" "$ended" $((SECONDS - start))
    [ "$ended" != power-off ] || return 0
  done
  echo "   still booting after $max boots" >&2
  return 1
}

# ---- checks -----------------------------------------------------------------
failures=0
check() { # check WHAT GOT WANT
  if [ "$2" = "$3" ]; then
    echo "   ok   $1: $2"
  else
    echo "   FAIL $1: got '$2', want '$3'"
    failures=$((failures + 1))
  fi
}
# json FILE_ON_DATA PYTHON_EXPR: EXPR over the parsed file `d`
json() {
  data_cat "$1" | python3 -c 'import json, sys
text = sys.stdin.read()
d = json.loads(text) if text.strip() else None
print(eval(sys.argv[1]))' "$2" 2>/dev/null || echo "(unreadable)"
}
# The events of the reports queued in state.json (no network in the guest).
events() {
  json /qor/morvane-persist/state.json \
    '" ".join(__import__("urllib.parse").parse.parse_qs(bytes(b).decode())["event"][0] for p, b in d["nw_reqs"])'
}
count_event() { events | tr ' ' '\n' | grep -cx "$1" || true; }
linux_boots() { data_cat /harness/boots | awk '{ printf "%s%s:%s", sep, $2, $3; sep=" " }'; }
status_of() { json "/qor/morvane-persist/manifest.$1" 'd["id"] + " " + d["status"] if d else "none"'; }
last_booted_part() { json /qor/morvane-persist/state.json 'd["last_booted_part"]'; }
qor_log() { data_cat "/harness/qor-$1.log"; }

# What happened, in three lines (also what scripts/ab-demo.sh shows).
summary() {
  local story="" n log part what
  for ((n = 1; n <= uboot_runs; n++)); do
    log=$run_dir/boot-$n.log
    part=$(sed -n 's/.*QBOOT: booting part \([ab]\).*/\1/p' "$log" | head -n 1)
    what=$(sed -n 's/.*QINIT: booted part=[ab] image=\([^ ]*\).*/\1/p' "$log" | head -n 1)
    grep -q 'QINIT: broken image' "$log" && what="broken image, init failed"
    grep -q 'falling back' "$log" && part="${part:-?} (U-Boot fell back)"
    story="$story${story:+ -> }${part:-?}: ${what:-no root started}"
  done
  # manifest.tentative keeps its last status once the release moved on.
  local release current failure
  release=$(status_of tentative)
  current=$(status_of current)
  [ "${current%% *}" != "${release%% *}" ] || release=$current
  failure=$(for ((n = 1; n <= $(data_cat /harness/boots | wc -l); n++)); do qor_log $n; done |
    grep -m 1 'came back on part\|failed post_reboot' | sed 's/^[!~.]* //' || true)
  {
    echo "boots: $story"
    echo "agent: release ${release/ /: }, last booted part $(last_booted_part)${failure:+; \"$failure\"}; app.conf: \"$(data_cat /app/app.conf)\""
    echo "U-Boot env: boot_part=$(env_get boot_part) upgrade_available=$(env_get upgrade_available) bootcount=$(env_get bootcount) rollback=$(env_get rollback)"
  } | tee "$run_dir/summary" | sed 's/^/   /'
}

# ---- scenarios --------------------------------------------------------------
# Each prepares its disk, boots it until the guest powers off and checks what
# the agent recorded and what the bootloader did.

scenario_files_round() {
  prepare files-round files files-1
  boot_until_off 2 || failures=$((failures + 1))
  check "boots" "$(linux_boots)" "a:v1"
  check "manifest.current" "$(status_of current)" "files-1 Pass"
  check "installed file" "$(data_cat /app/app.conf)" "settings of release 1"
  check "reported events" "$(events)" "started success"
  check "part b untouched" "$(part_sha b)" "$(cat "$out/v1.sha256")"
}

# ab_round NAME CONFIG [BOOT_PART_FROM]: a good release with a rootfs image
# goes from part a to b and is confirmed there.
ab_round() {
  prepare "$1" "$2" ab-v2 "${3:-}"
  boot_until_off 3 || failures=$((failures + 1))
  check "U-Boot runs" "$uboot_runs" 2
  check "boots" "$(linux_boots)" "a:v1 b:v2"
  check "b booted on trial" "$(grep -c 'QBOOT: booting part b upgrade_available=1 bootcount=1' "$run_dir/boot-2.log")" 1
  check "manifest.current" "$(status_of current)" "ab-v2 Pass"
  check "last_booted_part" "$(last_booted_part)" b
  check "part b holds the image" "$(part_sha b)" "$(cat "$out/v2.sha256")"
  check "part a untouched" "$(part_sha a)" "$(cat "$out/v1.sha256")"
  check "installed file" "$(data_cat /app/app.conf)" "settings of release 2"
  check "post_reboot ran on" "$(data_cat /harness/health)" v2
  check "reported events" "$(events)" "started pending_reboot success"
  check "trial pending" "$(env_get upgrade_available)/$(env_get bootcount)" "0/0"
}

scenario_ab_round() {
  ab_round ab-round custom
  check "U-Boot boot_part" "$(env_get boot_part)" b
}

scenario_custom_round() {
  ab_round custom-round custom-hooks
  check "U-Boot boot_part" "$(env_get boot_part)" b
  check "confirm_part_command ran on" "$(data_cat /harness/confirmed)" b
}

scenario_morvane_round() {
  ab_round morvane-round morvane morvaneboot
  check "morvaneboot.data" "$(data_cat /qor/morvaneboot.data | od -An -tx1 | tr -s ' \n' ' ')" \
    " 51 4f 52 42 01 02 0b 00 51 4f 52 2d 54 41 49 4c "
}

# fell_back NAME CONFIG [BOOT_PART_FROM]: a release whose image cannot boot;
# U-Boot tries it bootlimit times and returns to part a.
fell_back() {
  prepare "$1" "$2" ab-broken "${3:-}"
  boot_until_off 6 || failures=$((failures + 1))
  # a, three trial boots of b, back on a.
  check "U-Boot runs" "$uboot_runs" 5
  check "boots" "$(linux_boots)" "a:v1 a:v1"
  check "trial boots of the broken image" "$(cat "$run_dir"/boot-*.log | grep -c 'QINIT: broken image')" 3
  check "U-Boot fell back" "$(grep -l 'falling back to a' "$run_dir"/boot-*.log | wc -l)" 1
  check "manifest.tentative" "$(status_of tentative)" "ab-broken FailReboot"
  check "manifest.current" "$(status_of current)" none
  check "fell-back error logged" "$(qor_log 2 | grep -q 'came back on part a instead of part b' && echo yes)" yes
  check "last_booted_part" "$(last_booted_part)" a
  check "file reverted" "$(data_cat /app/app.conf)" "factory settings"
  check "post_reboot not run" "$(data_cat /harness/health)" ""
  # The fall-back start polls too: the failed release is not installed again.
  check "installed once" "$(count_event started)/$(count_event pending_reboot)" "1/1"
  check "reported events" "$(events)" "started pending_reboot failed_boot"
  check "part b keeps the broken image" "$(part_sha b)" "$(cat "$out/broken.sha256")"
}

scenario_rollback() {
  fell_back rollback custom
  check "U-Boot env" "$(env_get boot_part) $(env_get upgrade_available) $(env_get rollback)" "a 0 b"
}

# MorvaneUboot: after the fall-back the agent puts the word back on part a.
scenario_morvane_rollback() {
  fell_back morvane-rollback morvane morvaneboot
  check "morvaneboot.data" "$(data_cat /qor/morvaneboot.data | od -An -tx1 | tr -s ' \n' ' ')" \
    " 51 4f 52 42 01 02 0a 00 51 4f 52 2d 54 41 49 4c "
  check "U-Boot env" "$(env_get upgrade_available) $(env_get rollback)" "0 b"
}

scenario_post_reboot_fails() {
  prepare post-reboot-fails custom ab-v2-check-fails
  boot_until_off 4 || failures=$((failures + 1))
  check "U-Boot runs" "$uboot_runs" 3
  check "boots" "$(linux_boots)" "a:v1 b:v2 a:v1"
  check "manifest.tentative" "$(status_of tentative)" "ab-v2-check-fails FailReboot"
  check "post_reboot failure logged on b" "$(qor_log 2 | grep -q 'failed post_reboot script' && echo yes)" yes
  check "manifest.current" "$(status_of current)" none
  check "last_booted_part" "$(last_booted_part)" a
  check "file reverted" "$(data_cat /app/app.conf)" "factory settings"
  check "installed once" "$(count_event started)/$(count_event pending_reboot)" "1/1"
  check "reported events" "$(events)" "started pending_reboot failed_boot"
  # Part a must stay: no trial left that would send the device back to b.
  check "U-Boot env" "$(env_get boot_part) $(env_get upgrade_available)" "a 0"
}

scenarios="files-round ab-round rollback post-reboot-fails custom-round morvane-round morvane-rollback"

# run_scenario NAME: its report on stdout; fails when a check failed.
run_scenario() {
  local name=$1 start=$SECONDS verdict=passed
  echo "== scenario $name"
  failures=0
  "scenario_${name//-/_}"
  summary
  if [ $failures -ne 0 ]; then
    verdict="FAILED ($failures)"
    echo "   serial logs and disk: $out/runs/$name"
  fi
  echo "== scenario $name $verdict in $((SECONDS - start)) s"
  [ $failures -eq 0 ]
}

for name in "$@"; do
  case " $scenarios " in *" $name "*) ;; *) echo "unknown scenario $name (known: $scenarios)" >&2; exit 2 ;; esac
done
# Each QEMU (TCG, one vCPU) keeps one core busy: QOR_AB_JOBS scenarios run
# side by side (default: the number of cores); each report is printed whole.
jobs=${QOR_AB_JOBS:-$(nproc)}
mkdir -p "$out/runs"
total=$SECONDS
failed=()
declare -A job_name=()
# finish_one: waits for one scenario and prints its report.
finish_one() {
  local pid rc=0
  wait -n -p pid || rc=$?
  cat "$out/runs/${job_name[$pid]}.report"
  [ $rc -eq 0 ] || failed+=("${job_name[$pid]}")
  unset "job_name[$pid]"
}
for name in "$@"; do
  [ ${#job_name[@]} -lt "$jobs" ] || finish_one
  run_scenario "$name" >"$out/runs/$name.report" 2>&1 &
  job_name[$!]=$name
done
while [ ${#job_name[@]} -gt 0 ]; do finish_one; done
echo "== A/B scenarios: $(($# - ${#failed[@]})) of $# passed in $((SECONDS - total)) s${failed[*]:+; failed: ${failed[*]}}"
[ ${#failed[@]} -eq 0 ]
