#!/usr/bin/env bash
# The sky keys refused by a mod, end to end: the real `server` with the terrain mod and a
# fixture mod that sets `wind_sky = false` for every joining player; a headless in-world
# session joins, and once told of its abilities its time keys change neither the local time
# of day nor the session's "wound" sky.
#   client_sky.sh <server binary> <advance_client binary> <examples dir> <fixtures dir>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
fixtures=$4
source "$here/lib.sh" || exit 1

small_world "$examples/mods/terrain" "$fixtures/sky_keys/stiller"

if start_server server.log server.toml; then
  addr=$(field_of server.log "server running" local_addr)
  mkdir data
  if "$client" "$addr" data "$key" sky >sky.txt 2>sky.err; then
    cat sky.txt
    has sky.txt "wind_sky=0 wound=0"
    before=$(sed -n 's/.* before=\([0-9.]*\).*/\1/p' sky.txt)
    after=$(sed -n 's/.* after=\([0-9.]*\).*/\1/p' sky.txt)
    if [[ -z $before || $before != "$after" ]]; then
      echo "FAIL: the time keys moved the time of day from ${before:-?} to ${after:-?}"
      failures=$((failures + 1))
    fi
  else
    echo "FAIL: the session ended badly; its log:"
    sed 's/^/  | /' sky.err
    failures=$((failures + 1))
  fi
  kill -TERM "$server_pid"
  wait_server 0 server.log
  has server.log "sky keys refused true"
fi

finish "client sky: ok"
