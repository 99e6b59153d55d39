#!/usr/bin/env bash
# The real `server` with the example mods and a fixture mod that binds a cue in its
# init.lua and registers a sound: the scripted player receives the sound-binding table
# with that binding, then, after its chat line, the cue's and a direct PlaySound, a
# StartLoop, a StopLoop and the TimeOfDay the mod set, each with its exact fields; a
# sound named at that player far out of reach is counted 0 and never arrives.
#   server_sounds.sh <server binary> <play_client binary> <examples dir> <fixtures dir>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
fixtures=$4
source "$here/lib.sh" || exit 1

small_world "$examples/mods/terrain" "$examples/mods/hand" "$fixtures/sounds/chime"

expected='binding chime:ring chime:bell chime
PlaySound chime:bell pos=0,8,0 radius=512 gain=0.5 entity=none
PlaySound chime:bell pos=1.5,2,-3 radius=512 gain=2 entity=9
StartLoop chime:hum chime:bell pos=0,0,0 radius=8 gain=1 everywhere=true fade=20
StopLoop chime:hum fade=1200
TimeOfDay 0.25'

if serve_config server.log server.toml; then
  plays_as_expected listen "$expected"
  kill -TERM "$server_pid"
  wait_server 0 server.log
  has server.log "rang far=0 cue=1 direct=1 started=1 stopped=1 moved=true"
fi

finish "a bound cue, a sound, a loop and the clock reached the player as the mod asked"
