#!/usr/bin/env bash
# The client's network session against the real `server` with the example mods: a first
# visit with an empty content cache fetches the block textures in slices, stores them,
# joins and takes chunks around the spawn; a second visit with the warm cache asks for no
# content and joins right after the material table. Both leave with Closed "you left" as
# the last event. (The goodbye's frames and close are checked against a scripted server in
# the client's tests: here the server may still be writing chunks when the close arrives.)
#   client_session.sh <server binary> <net_client binary> <examples directory>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
source "$here/lib.sh" || exit 1

small_world "$examples"/mods/*
mkdir data

# visit <n>: one visit; its events in visit<n>.txt.
visit() {
  if ! "$client" "$addr" data "$key" >"visit$1.txt" 2>"visit$1.err"; then
    echo "FAIL: visit $1 did not end with Closed \"you left\"; its events and log:"
    sed 's/^/  | /' "visit$1.txt" "visit$1.err"
    failures=$((failures + 1))
  fi
  cat "visit$1.txt" | grep -v '^Chunk' | sed "s/^/visit $1: /"
}

# in_order <file> <text>...: each text is on a line after the line of the one before.
in_order() {
  local file=$1 at=0 line
  shift
  for text in "$@"; do
    line=$(grep -nF -- "$text" "$file" | cut -d: -f1 | awk -v a="$at" '$1 > a' | head -n 1)
    if [[ -z $line ]]; then
      echo "FAIL: $file lacks \"$text\" after line $at"
      failures=$((failures + 1))
      return
    fi
    at=$line
  done
}

export SPDLOG_LEVEL=debug  # the server logs each content request at debug
if start_server server.log server.toml; then
  addr=$(field_of server.log "server running" local_addr)

  visit 1
  in_order visit1.txt "Connected $addr pinned=true" "AtlasReady" "Joined" "Chunk" \
    "Closed: you left"
  has visit1.txt "textures="
  has visit1.txt "join took"
  if [[ $(tail -n 1 visit1.txt) != "Closed: you left" ]]; then
    echo "FAIL: the first visit's last event is not Closed \"you left\""
    failures=$((failures + 1))
  fi
  requests=$(grep -cF "content requested" server.log)
  stored=$(find data/content -type f | wc -l)
  if ((requests < 1 || stored < 1)); then
    echo "FAIL: the cold visit asked $requests times and stored $stored files"
    failures=$((failures + 1))
  fi

  visit 2
  in_order visit2.txt "Connected $addr pinned=false" "AtlasReady" "Joined" "Chunk" \
    "Closed: you left"
  in_order visit2.txt "AtlasReady" "Sounds"  # joined before the tables after the materials
  count_is server.log "content requested" "$requests"  # nothing asked on the warm visit
  if [[ $(tail -n 1 visit2.txt) != "Closed: you left" ]]; then
    echo "FAIL: the second visit's last event is not Closed \"you left\""
    failures=$((failures + 1))
  fi

  kill -TERM "$server_pid"
  wait_server 0 server.log
fi

finish "a cold and a warm visit joined and left"
