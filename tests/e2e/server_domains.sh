#!/usr/bin/env bash
# The real `server` with the terrain mod and a fixture mod that, once a player has joined,
# makes an instance of its pocket domain with a place and a sky of its own and sends the
# player into it; the player receives the domain change and the instance's sky table. A
# destruction asked for while the player is inside is refused by the tick. After a restart
# the instance, its place and its sky come back from world.sqlite and the player sent in
# again receives the same sky; once the player is back out, the instance is destroyed. The
# world's place among the stars that the mod reads is the overworld's in the sky table.
#   server_domains.sh <server binary> <play_client binary> <examples dir> <fixtures dir>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
fixtures=$4
source "$here/lib.sh" || exit 1

small_world "$examples/mods/terrain" "$fixtures/domains/voyager"
instance="voyager:pocket/one"


# The sky table the instance must have: the day length of the registered sky, the mod's
# keyframes sorted by time with the neutral grade where none was given, the place it was
# created at, and the fog clamped from the mod's {r, g, b}.
want_sky="sky in $instance day=2400 position=1000000000000,-5,77 fog=0.2,0.3,0.4 frames=2"
want_sky+=" [time=0.25 sky=0.5,0.625,0.75 sun=1,1,1 intensity=0.75 exposure=1.5 tint=1,0.5,2"
want_sky+=" offset=0,0,0 contrast=1 saturation=1 gamma=1 stars=0]"
want_sky+=" [time=0.75 sky=0.125,0.25,0.375 sun=0.9,0.8,0.7 intensity=0.25 exposure=1"
want_sky+=" tint=1,1,1 offset=0,0,0 contrast=1 saturation=1 gamma=1 stars=0.5]"

if serve_config first.log server.toml; then
  "$client" "$addr" "$fingerprint" "$key" skies stop >first.out &
  client_pid=$!
  expect_line first.log "destroy while inside" "the mod never asked to destroy"
  expect_line first.log "a domain was not destroyed" "the tick kept no domain"
  touch stop
  wait "$client_pid" || failures=$((failures + 1))
  rm -f stop
  kill -TERM "$server_pid"
  wait_server 0 first.log
  stopped_cleanly first.log
  has first.log "created $instance"
  # Asked again with another place and sky: the same instance, unchanged.
  has first.log "created again $instance"
  has first.log "transfer in true"
  has first.log "destroy while inside true"
  has first.log "a domain was not destroyed; something is still in it"
  has first.log "players=1"
  has first.out "domain $instance"
  has first.out "$want_sky"
fi

# The instance, its place and its sky are stored with the world.
if ! python3 - world/world.sqlite "$instance" <<'PY'; then
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
meta = dict(db.execute("SELECT key, value FROM meta WHERE key LIKE 'domain_%'").fetchall())
def raw(v):
    return v if isinstance(v, bytes) else str(v).encode()
print({k: raw(v) for k, v in meta.items()})
instance = sys.argv[2].encode()
ok = (instance + b"\tvoyager:pocket" in raw(meta.get("domain_instances", ""))
      and instance + b"\t1000000000000\t-5\t77" in raw(meta.get("domain_positions", ""))
      and instance in raw(meta.get("domain_skies", "")))
sys.exit(0 if ok else 1)
PY
  echo "FAIL: world.sqlite does not hold the instance, its place and its sky"
  failures=$((failures + 1))
fi

if serve_config second.log server.toml; then
  "$client" "$addr" "$fingerprint" "$key" skies stop >second.out &
  client_pid=$!
  expect_line second.log "sky of the destroyed instance" "after the restart the mod did not get through"
  touch stop
  wait "$client_pid" || failures=$((failures + 1))
  kill -TERM "$server_pid"
  wait_server 0 second.log
  stopped_cleanly second.log
  has second.log "found $instance"
  has second.log "transfer in true"
  has second.log "transfer out true"
  has second.log "destroy after leaving true"
  has second.log "sky of the destroyed instance false"
  count_is second.log "a domain was not destroyed" 0
  has second.out "domain $instance"
  has second.out "domain overworld"
  # The world's place as the mod reads it is the one the player is sent for the overworld.
  at=$(plain second.log | sed -n 's/.*world position \(-*[0-9]*\) \(-*[0-9]*\) \(-*[0-9]*\) .*/\1,\2,\3/p')
  has second.out "sky in overworld day=2400 position=$at "
  has second.log "star in view integer"
  # The same sky as before the restart, though the mod asked with another one.
  has second.out "$want_sky"
  if grep -F "sky in $instance" second.out | grep -vqF -- "$want_sky"; then
    echo "FAIL: the instance's sky changed after the restart"
    failures=$((failures + 1))
  fi
fi

# Destroyed: neither the instance nor its place nor its sky is stored any more.
if ! python3 - world/world.sqlite "$instance" <<'PY'; then
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT key, value FROM meta WHERE key LIKE 'domain_%'").fetchall()
def text(v):
    return v.decode(errors="replace") if isinstance(v, bytes) else str(v)
held = [k for k, v in rows if sys.argv[2] in text(v)]
print(f"domain rows naming the instance: {held}")
sys.exit(0 if not held else 1)
PY
  echo "FAIL: world.sqlite still holds the destroyed instance"
  failures=$((failures + 1))
fi

finish "a mod's instance got its place and sky, kept its occupant, came back after a restart and went once empty"
