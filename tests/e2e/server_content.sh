#!/usr/bin/env bash
# The real `server` with the example mods and one more whose sound file is larger than one
# content slice: a scripted player asks for every file the content tables name and
# rebuilds each from its compressed slices, checking its content hash.
#   server_content.sh <server binary> <play_client binary> <examples directory>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
source "$here/lib.sh" || exit 1

mkdir -p mods/bulky/sounds
cp -r "$examples"/mods/* mods/
cat >mods/bulky/mod.toml <<TOML
id = "bulky"
name = "Bulky"
version = "1.0.0"
description = "A sound too large for one slice."
license = "MIT"
TOML
echo 'game.register_sound{id = "hum", file = "sounds/hum.ogg"}' >mods/bulky/init.lua
head -c 300000 /dev/urandom >mods/bulky/sounds/hum.ogg

cat >server.toml <<TOML
bind_addr = "127.0.0.1:0"
world_path = "world"
mods_path = "$work/mods"
seed = 20261215
view_distance = 1
vertical_view_distance = 1
TOML
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')

if start_server server.log server.toml; then
  addr=$(field_of server.log "server running" local_addr)
  fingerprint=$(field_of server.log "server certificate ready" fingerprint)
  if "$client" "$addr" "$fingerprint" "$key" fetch >fetched.txt; then
    cat fetched.txt
    has fetched.txt "the largest 300000 bytes in 2 slices"
  else
    echo "the server's log:"
    sed 's/^/  | /' server.log
    failures=$((failures + 1))
  fi
  kill -TERM "$server_pid"
  wait_server 0 server.log
fi

finish "every named file came in slices that rebuild it"
