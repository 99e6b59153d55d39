#!/usr/bin/env bash
# The `server` program on a disk that fills up while a scripted player edits: the saves
# fail with their cause in a few log lines (not one per tick), the stop on SIGINT says it
# was not clean and exits 1, and once there is space again a restart still has every
# edit that had been saved.
#   server_full_disk.sh <server binary> <play_client binary> <examples directory>
# The world lives on a small tmpfs in a mount namespace of its own when the system lets
# the test make one; otherwise a file size limit on the server process stands in for the
# full disk (ORRVIK_FULL_DISK_NS=no asks for the limit).
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${ORRVIK_FULL_DISK_NS:-} ]] && unshare -rm true 2>/dev/null; then
  ORRVIK_FULL_DISK_NS=1 exec unshare -rm bash "$0" "$@"
fi
server=$1
client=$2
examples=$3
source "$here/lib.sh" || exit 1

mkdir disk
if [[ ${ORRVIK_FULL_DISK_NS:-} == 1 ]] && mount -t tmpfs -o size=32m tmpfs disk; then
  way=tmpfs
  trap 'umount "$work/disk" 2>/dev/null; rm -rf "$work"' EXIT
elif command -v prlimit >/dev/null; then
  way=rlimit
  # A write past the limit then fails instead of killing the writer.
  trap '' XFSZ
else
  finish "skipped: neither a tmpfs mount nor prlimit is available here"
fi

# A small view, so that the world's write-ahead log never wraps: every save after the
# disk filled needs new space.
rock_mods
cat >server.toml <<TOML
bind_addr = "127.0.0.1:0"
world_path = "disk/world"
mods_path = "$work/mods"
seed = 20261215
view_distance = 1
vertical_view_distance = 1
TOML
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')

# serve <log>: starts the server and reads its address and certificate fingerprint.
serve() {
  start_server "$1" server.toml || return 1
  addr=$(field_of "$1" "server running" local_addr)
  fingerprint=$(field_of "$1" "server certificate ready" fingerprint)
}

# fill: leaves the world no room to grow.
fill() {
  if [[ $way == tmpfs ]]; then
    dd if=/dev/zero of=disk/filler bs=64k 2>/dev/null
    dd if=/dev/zero of=disk/filler2 bs=4k 2>/dev/null
  else
    local size
    size=$(stat -c %s disk/world/world.sqlite-wal)
    prlimit --pid "$server_pid" --fsize="$size"
  fi
}

if serve full.log; then
  coproc player { "$client" "$addr" "$fingerprint" "$key" build again 2>player.err; }
  if read -r -t 60 -u "${player[0]}" word x y z material && [[ $word == placed ]]; then
    # The periodic chunk save (every 2 s) writes the first site.
    sleep 4
    fill
    echo go >&"${player[1]}"
    if ! { read -r -t 60 -u "${player[0]}" second && [[ $second == placed* ]]; }; then
      echo "FAIL: the second edit was not confirmed:"
      sed 's/^/  player| /' player.err
      failures=$((failures + 1))
    fi
    # A few seconds of saves failing on every tick.
    sleep 3
  else
    echo "FAIL: the first edit was not confirmed:"
    sed 's/^/  player| /' player.err
    failures=$((failures + 1))
  fi
  [[ -n ${player_PID:-} ]] && wait "$player_PID" 2>/dev/null
  kill -INT "$server_pid"
  wait_server 1 full.log
  has full.log "the server did not shut down cleanly; the last save may be incomplete"
  count_is full.log "world flushed and closed" 0
  # Each failed save names its cause, and the whole outage takes a few lines.
  if [[ $way == tmpfs ]]; then cause="database or disk is full"; else cause="disk I/O error"; fi
  has full.log "chunks: world database error: $cause"
  has full.log "more since the last report"
  has full.log "failed to flush the world on shutdown: world database error: dirty chunks left unsaved"
  failed=$(grep -cE "could not|failed to flush" full.log)
  if ((failed > 16)); then
    echo "FAIL: $failed lines of save failures for a few seconds of a full disk"
    sed 's/^/  | /' full.log
    failures=$((failures + 1))
  fi
fi

# Space again: the first edit, saved before the disk filled, is there.
rm -f disk/filler disk/filler2
if [[ ${word:-} == placed ]] && serve again.log; then
  if ! "$client" "$addr" "$fingerprint" "$key" find "$x" "$y" "$z" "$material"; then
    echo "the server's log:"
    sed 's/^/  | /' again.log
    failures=$((failures + 1))
  fi
  kill -INT "$server_pid"
  wait_server 0 again.log
  stopped_cleanly again.log
fi

finish "a full disk was reported, the stop was unclean, and the saved edit survived"
