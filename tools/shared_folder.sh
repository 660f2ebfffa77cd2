#!/usr/bin/env bash
# Runs sharing one folder (needs root, a loop device and FUSE): an exFAT
# file system through FUSE, where result files are written under names of
# their own before they take the result's (no unnamed files there), as on a
# network share.
#
# 1. Two "machines": a batch of 400 pictures converts into the folder from
#    a mount and pid namespace with another boot id and machine id, while
#    runs from a second such "machine" keep starting into the same folder
#    (each one sweeps it for temporaries left by dead runs). The batch must
#    lose nothing: exit 0, every result whole and equal to a reference run
#    on local disk, no temporary left.
# 2. A "container" killed outright: a batch in a namespace of its own is
#    killed with SIGKILL mid-run, leaving temporaries; one later run from
#    the host into that folder removes every one of them.
#
#   tools/shared_folder.sh
#   PICTURES=1000 tools/shared_folder.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ "$(id -u)" -eq 0 ] || { echo "shared_folder.sh needs root (loop devices, FUSE, namespaces)" >&2; exit 2; }
tools/need.sh cmake g++ make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev exfatprogs exfat-fuse util-linux python3 >/dev/null
pictures=${PICTURES:-400}

cmake -S . -B build -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
tool=${QIVTOOL:-$root/build/qivtool}

work=$(mktemp -d)
loop=
cleanup() {
  umount "$work/share" 2>/dev/null || true
  [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Pictures of 96 x 96, each its own.
python3 - "$work/art" "$pictures" <<'EOF'
import os, struct, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
for n in range(count):
    side = 96
    header = struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, side, side, 24, 0)
    pixels = bytes((n * 7 + i) % 251 for i in range(side * side * 3))
    with open(os.path.join(folder, 'p%04d.tga' % n), 'wb') as f:
        f.write(header + pixels)
EOF
"$tool" convert "$work/art" --out-dir "$work/reference" -q

truncate -s 512M "$work/exfat.img"
mkfs.exfat -q "$work/exfat.img" >/dev/null 2>&1 || mkfs.exfat "$work/exfat.img" >/dev/null
loop=$(losetup -f --show "$work/exfat.img")
mkdir -p "$work/share"
mount.exfat-fuse "$loop" "$work/share" >/dev/null 2>&1

# Another machine: its own boot id and machine id, its own pids. It takes
# the shell's place: call it in a subshell or in the background, where $!
# is then the namespace's parent, whose death (SIGKILL included) ends the
# namespace.
as_machine() {  # as_machine NAME COMMAND...
  local name=$1
  shift
  printf '%s\n' "$(printf '%s' "$name" | md5sum | cut -c1-8)-0000-0000-0000-000000000000" >"$work/boot-$name"
  printf '%s\n' "$(printf '%s' "$name" | sha1sum | cut -c1-32)" >"$work/machine-$name"
  exec unshare -m -p -f --kill-child --mount-proc bash -c '
    mount --bind "$1" /proc/sys/kernel/random/boot_id
    mount --bind "$2" /etc/machine-id
    shift 2
    exec "$@"' _ "$work/boot-$name" "$work/machine-$name" "$@"
}

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# 1. Two machines into one folder.
mkdir -p "$work/share/out" "$work/one"
cp "$work/art/p0000.tga" "$work/one/"
as_machine first "$tool" convert "$work/art" --out-dir "$work/share/out" -q -j 2 >"$work/first.log" 2>&1 &
first=$!
sweeps=0
while kill -0 "$first" 2>/dev/null; do
  (as_machine second "$tool" convert "$work/one" --out-dir "$work/share/out" -q) >>"$work/second.log" 2>&1 || true
  sweeps=$((sweeps + 1))
done
if ! wait "$first"; then
  fail "the first machine's batch failed: $(head -c 2000 "$work/first.log")"
fi
echo "two machines: $pictures pictures, $sweeps runs of the second machine meanwhile"
for f in "$work/reference"/*.qiv; do
  name=$(basename "$f")
  cmp -s "$f" "$work/share/out/$name" || fail "out/$name is not the reference result"
done
left=$(find "$work/share/out" -name '.qivconv-*' | wc -l)
[ "$left" -eq 0 ] || fail "$left temporaries left in out"

# An exFAT folder keeps no permissions (every file shows as writable by
# all): the user's own record there is still believed, so that --update
# converts nothing the second time.
"$tool" convert "$work/one" --out-dir "$work/share/update" --update -q || fail "the first --update run failed"
again=$("$tool" convert "$work/one" --out-dir "$work/share/update" --update 2>&1)
case "$again" in
  *"up to date"*) ;;
  *) fail "a second --update run on exFAT did not find its result up to date: $again" ;;
esac

# 2. A container killed outright leaves temporaries; a later run removes them.
mkdir -p "$work/share/killed"
python3 - "$work/big" <<'EOF'
import os, struct, sys
os.makedirs(sys.argv[1])
side = 1024
for n in range(40):
    header = struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, side, side, 32, 0)
    with open(os.path.join(sys.argv[1], 'b%02d.tga' % n), 'wb') as f:
        f.write(header + bytes([n]) * (side * side * 4))
EOF
left=0
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  as_machine container "$tool" convert "$work/big" --out-dir "$work/share/killed" -q -j 2 >/dev/null 2>&1 &
  container=$!
  sleep "0.$((attempt * 3))"
  kill -9 "$container" 2>/dev/null || true
  wait "$container" 2>/dev/null || true
  sleep 0.5  # the namespace's processes go with its first
  left=$(find "$work/share/killed" -name '.qivconv-*' | wc -l)
  [ "$left" -eq 0 ] || break
done
echo "container killed: $left temporaries left"
[ "$left" -gt 0 ] || fail "no kill left a temporary to remove (try again)"
"$tool" convert "$work/one" --out-dir "$work/share/killed" -q || fail "the later run failed"
after=$(find "$work/share/killed" -name '.qivconv-*' | wc -l)
[ "$after" -eq 0 ] || fail "$after temporaries of the killed container stay after a later run"

if [ "$failures" -ne 0 ]; then
  echo "shared_folder.sh: $failures failures"
  exit 1
fi
echo "shared_folder.sh: passed"
