#!/usr/bin/env bash
# A small campaign as a Slurm array job on a one-node cluster that this test starts and
# stops itself (munged, slurmctld and slurmd as root on localhost, with their own
# configuration in a temporary folder): the merged result must equal the same campaign
# run on this machine alone.
# Usage: campaign-slurm.sh VARDO_CAMPAIGN VARDO_SIM WORKDIR
set -uo pipefail
campaign=$1 sim=$2 work=$3

for b in munged mungekey slurmctld slurmd sbatch squeue scontrol sinfo; do
  if ! command -v "$b" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$b" ]; then
    echo "SKIP: $b is missing (Debian packages slurm-wlm and munge; scripts/install-deps)"
    exit 77
  fi
done
PATH=$PATH:/usr/sbin
if [ "$(id -u)" -ne 0 ]; then
  echo "FAIL: the one-node cluster runs slurmd as root; run this test as root" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work"/{state,spool,job,local}
work=$(cd "$work" && pwd)
pids=()
cleanup() {
  for f in "$work"/slurmd.pid "$work"/slurmctld.pid "$work"/munged.pid; do
    [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null
  done
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for l in "$work"/*.log "$work"/job/*.log; do [ -f "$l" ] && { echo "---- $l"; tail -20 "$l"; } >&2; done
  exit 1
}
# Waits for a condition, at most N tries half a second apart.
wait_for() {
  local tries=$1; shift
  for ((i = 0; i < tries; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done
  return 1
}

# munge with its own key and socket.
mungekey -c -k "$work/munge.key" 2>/dev/null || dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1 2>/dev/null
chmod 600 "$work/munge.key"
munged --force --key-file="$work/munge.key" --socket="$work/munge.sock" \
  --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munged.seed" ||
  fail "munged did not start"

# Two free ports for slurmctld and slurmd.
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ctld_port=$(port) d_port=$(port)
cpus=$(nproc)
cat >"$work/slurm.conf" <<CONF
ClusterName=vardo-test
SlurmctldHost=localhost
SlurmctldPort=$ctld_port
SlurmdPort=$d_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge.sock
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
NodeName=localhost CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$work/slurm.conf

slurmctld -i -f "$SLURM_CONF" || fail "slurmctld did not start"
wait_for 60 scontrol ping || fail "slurmctld does not answer"
slurmd -f "$SLURM_CONF" -N localhost || fail "slurmd did not start"
idle() { sinfo -h -N -o '%t' | grep -Eq '^(idle|mix|alloc)'; }
wait_for 60 idle || fail "the node did not come up: $(sinfo -N 2>&1)"

cat >"$work/plan.toml" <<'PLAN'
name = "slurm-test"
duration = 2
seeds = 2
[grid]
tilt = [4, 30, 58]
[expect]
upright = true
PLAN

out=$("$campaign" slurm "$work/plan.toml" --tasks 3 --dir "$work/job" --db "$work/job/merged.db" \
  --sim "$sim" --submit) || fail "vardo-campaign slurm --submit: $out"
echo "$out"
merge_job=$(echo "$out" | sed -n 's/.*merge job \([0-9]*\).*/\1/p')
[ -n "$merge_job" ] || fail "no merge job id in: $out"
# The merge job leaves the queue when it (and the array before it) has ended.
gone() { [ -z "$(squeue -h -j "$merge_job" 2>/dev/null)" ]; }
wait_for 600 gone || fail "the jobs did not end: $(squeue 2>&1)"
[ -f "$work/job/merged.db" ] || fail "no merged database"
[ -f "$work/job/report/report.html" ] || fail "the merge step wrote no report"
for k in 1 2 3; do [ -f "$work/job/shard-$k.db" ] || fail "shard $k missing"; done

"$campaign" run "$work/plan.toml" --db "$work/local/local.db" --sim "$sim" -j 2 --quiet
[ $? -le 1 ] || fail "the local campaign failed"
# Every column but the wall time.
strip() { "$campaign" export "$1" --csv "$2" && cut -d, -f1-16 "$2" >"$2.cut"; }
strip "$work/job/merged.db" "$work/merged.csv" || fail "export of the merged database"
strip "$work/local/local.db" "$work/local.csv" || fail "export of the local database"
[ "$(wc -l <"$work/local.csv.cut")" -eq 7 ] || fail "the local campaign has not 6 runs"
diff "$work/local.csv.cut" "$work/merged.csv.cut" || fail "the merged result differs from the local one"
echo "PASS: 6 runs in 3 array tasks on Slurm, merged, equal to the local campaign"
