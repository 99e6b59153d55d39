#!/usr/bin/env bash
# The real `server` with the example terrain and a fixture mod that, on a player's join,
# sets that player's HUD values, sky modifier, clouds under a 4 x 4 map, rainbow and rain,
# then sends a flash, a bolt and a chat line, and sets the same standing values again on
# its next ticks: the scripted player receives each message once, with its exact fields.
# An operator of the configuration who is not connected is an operator to the mod.
#   server_weather.sh <server binary> <play_client binary> <examples dir> <fixtures dir>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
fixtures=$4
source "$here/lib.sh" || exit 1

small_world "$examples/mods/terrain" "$fixtures/weather/skies"
offline_operator=$(printf 'ab%.0s' $(seq 32))
printf 'operators = ["%s"]\n' "$offline_operator" >>server.toml

expected='HudValues skies hp=17 label=storm wet=true
SkyModifier intensity=0.5 sky=0.25,0.5,0.75 sky_mix=1 fog=1 saturation=1 stars=none floor=none ease=40
CloudMap origin=-32,16 cell=16 size=4 cover=0,128,255,255,0,64,191,0,0,0,0,0,255,255,255,255 darkness=255,255,255,255,0,0,0,0,128,128,128,128,0,0,0,26 stratocumulus=[] altocumulus=[] cumulonimbus=[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]
Clouds cover=0.75 darkness=0.5 base=none ease=20 genera=0,0,0
Rainbow intensity=0.5 ease=100
Precipitation rate=800 above=12 ease=0 colour=127,127,255,255 size=0.1 lifetime=1 velocity=0,-16,0 spread=0 area=16,3,16 gravity=0 collide=true
Flash intensity=2 colour=1,0.5,0.25 attack=2 decay=10
Lightning from=0,200,0 to=4,60,-2 seed=42 colour=0.85,0.8,1 width=0.5 branches=2 ticks=12
Chat thunder rolls'

if serve_config server.log server.toml; then
  plays_as_expected weather "$expected"
  kill -TERM "$server_pid"
  wait_server 0 server.log
  has server.log "standing hud=true sky=true clouds=true rainbow=true rain=true"
  has server.log "struck flash=1 bolt=1 chat=true operator=false offline_operator=true"
  has server.log "repeated hud=true sky=true clouds=true rainbow=true rain=true"
fi

finish "HUD values, the weather, a flash, a bolt and a chat line reached the player once each"
