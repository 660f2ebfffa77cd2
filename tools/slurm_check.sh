#!/usr/bin/env bash
# A farm's shares through Slurm (needs root, to start the daemons): a
# one-node cluster on localhost (munged, slurmctld and slurmd, configured
# here in a temporary folder, stopped at the end) runs a job array of four
# tasks, each `qivtool convert --update --shard auto` into one output
# folder and one cache. The folder must then hold what one run makes, a
# plain --update convert nothing, and a second checkout with an empty
# output folder and the cache convert nothing either.
#
#   tools/slurm_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ "$(id -u)" -eq 0 ] || { echo "slurm_check.sh needs root (it starts munged, slurmctld and slurmd)" >&2; exit 2; }
tools/need.sh cmake g++ make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev slurm-wlm munge python3 >/dev/null
cmake -S . -B build -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
tool=$root/build/qivtool

work=$(mktemp -d)
stop() {
  [ -f "$work/slurmd.pid" ] && kill "$(cat "$work/slurmd.pid")" 2>/dev/null || true
  [ -f "$work/slurmctld.pid" ] && kill "$(cat "$work/slurmctld.pid")" 2>/dev/null || true
  munged -s --socket="$work/munge.sock" >/dev/null 2>&1 || true
  sleep 1
  rm -rf "$work"
}
trap stop EXIT

# Ports nothing listens on.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ctld_port=$(free_port)
d_port=$(free_port)

head -c 1024 /dev/urandom >"$work/munge.key"
chmod 400 "$work/munge.key"
munged -f --socket="$work/munge.sock" --key-file="$work/munge.key" --log-file="$work/munged.log" \
  --pid-file="$work/munged.pid" --seed-file="$work/munged.seed"
mkdir -p "$work/state" "$work/spool"
cat >"$work/slurm.conf" <<CONF
ClusterName=qivcheck
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$d_port
AuthType=auth/munge
AuthInfo=socket=$work/munge.sock
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
NodeName=qivnode NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=check Nodes=qivnode Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$work/slurm.conf
slurmctld -c
slurmd -N qivnode
for _ in $(seq 50); do sinfo -h -o %T 2>/dev/null | grep -q idle && break; sleep 0.2; done
sinfo -h -o %T | grep -q idle || { echo "slurm_check.sh: the node did not come up"; tail -20 "$work"/slurm*.log; exit 1; }

# A tree of pictures and masks, some PNG.
mkdir -p "$work/tree/art/sub"
for i in $(seq 1 40); do
  cp examples/hero.tga "$work/tree/art/p$i.tga"
  [ $((i % 3)) = 0 ] && cp examples/hero_a.tga "$work/tree/art/p${i}_a.tga"
done
"$tool" convert examples/hero.tga -o "$work/hero.qiv" -q
"$tool" export "$work/hero.qiv" -o "$work/tree/art/sub/sky.png"

cd "$work/tree"
sbatch --array=0-3 --wait --quiet --output="$work/task-%a.log" --chdir="$work/tree" \
  --wrap "$tool convert art --out-dir out --mask-suffix _a --update --shard auto --cache $work/cache" ||
  { echo "slurm_check.sh: the job array failed"; cat "$work"/task-*.log; exit 1; }
converted=$(cat "$work"/task-*.log | grep -cE '^(converted|from the cache) ' || true)
pictures=$("$tool" convert art --out-dir "$work/one" --mask-suffix _a 2>/dev/null | grep -c "^converted ")
status=0
if ! diff -r -x '.qivtool-record*' out "$work/one" >/dev/null; then
  echo "slurm_check.sh: the shares' results are not one run's"; status=1
fi
again=$("$tool" convert art --out-dir out --mask-suffix _a --update 2>/dev/null)
if printf '%s\n' "$again" | grep -q '^converted '; then
  echo "slurm_check.sh: a plain --update after the shares converted again:"; printf '%s\n' "$again" | grep '^converted '
  status=1
fi
mkdir -p "$work/second" && cp -r art "$work/second/art"
summary=$(cd "$work/second" && "$tool" convert art --out-dir out --mask-suffix _a --cache "$work/cache" --json 2>&1 >/dev/null | tail -1)
case $summary in
  *"\"converted\": 0, \"from_cache\": $pictures,"*) ;;
  *) echo "slurm_check.sh: a second checkout with the shares' cache did not take every result from it: $summary"; status=1 ;;
esac
if [ "$converted" != "$pictures" ]; then
  echo "slurm_check.sh: the tasks converted $converted pictures, not each of the $pictures once"; status=1
fi
[ $status = 0 ] && echo "slurm_check.sh: 4 array tasks converted each of $pictures pictures once, as one run makes them; a later --update converted nothing, nor did a second checkout with their cache"
exit $status
