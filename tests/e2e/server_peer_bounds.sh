#!/usr/bin/env bash
# Hostile peers against a served world, with the server's resident memory sampled beside
# them:
# - COUNT connections from 64 loopback addresses that never say Hello (half declare a
#   1 MiB frame and send what the server takes, half send 999 bytes of a 1,000-byte one):
#   each is refused or closed, none stays open much past the 10 s sign-in deadline, and
#   the server stays under the memory bound;
# - 20,000 validly signed key additions from one player: at most 16 active keys stored,
#   the rest refused, and the player still served;
# - four players who stop reading while a fifth floods the chat, each then sending 70
#   frames of 1 MiB: all four let go, the fifth still served, the memory given back.
# The figures are printed for the record. A memory bound of 0 skips the memory checks (the
# sanitized build keeps freed memory resident).
#   server_peer_bounds.sh <server> <peer_flood> <examples dir> [count, default 1000]
#                         [memory bound in MiB, default 256]
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
flood=$2
examples=$3
count=${4:-1000}
bound_mib=${5:-256}
source "$here/lib.sh" || exit 1

rock_mods
printf 'bind_addr = "127.0.0.1:0"\nworld_path = "world"\nmods_path = "%s"\nseed = 7\n' \
  "$work/mods" >server.toml
# 20 players: the server holds 276 connections at once.
printf 'view_distance = 2\nvertical_view_distance = 1\nmax_players = 20\n' >>server.toml
seed_of() { od -An -tx1 -N32 /dev/urandom | tr -d ' \n'; }

# rss_mib: the server's resident memory now, in MiB.
rss_mib() {
  echo $(($(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status") / 1024))
}
# sample_while <pid> <file>: the server's resident memory (MiB) every 0.1 s into the file
# while the process runs.
sample_while() {
  while kill -0 "$1" 2>/dev/null; do
    rss_mib >>"$2"
    sleep 0.1
  done
}
peak_of() { sort -n "$1" | tail -n 1; }
# under <what> <MiB>: the figure is below the bound (always true with a bound of 0).
under() {
  if ((bound_mib != 0 && $2 >= bound_mib)); then
    echo "FAIL: $1: $2 MiB, not under $bound_mib MiB"
    failures=$((failures + 1))
  fi
}

serve_config server.log server.toml || finish "no server"

# ---- Connections that never say Hello ----
before=$(rss_mib)
"$flood" "$addr" "$fingerprint" silent "$count" 64 >silent.txt 2>silent.err &
flood_pid=$!
sample_while "$flood_pid" silent.rss
wait "$flood_pid"
check "every silent connection was refused or closed" test $? = 0
cat silent.txt silent.err
sleep 2
after=$(rss_mib)
peak=$(peak_of silent.rss)
echo "silent figures: resident ${before} MiB before, ${peak} MiB at most, ${after} MiB after"
under "the server's memory under $count silent connections" "$peak"
longest=$(sed -n 's/^silent .* longest \([0-9]*\)\..*/\1/p' silent.txt)
# The deadline is 10 s; the margin is for a loaded machine, far below the idle timeout.
check "no silent connection stayed open 20 s (longest: ${longest:-none} s)" \
  test "${longest:-99}" -lt 20
check "some silent connections were let in and closed at the deadline" \
  grep -q "sign-in took too long" silent.txt
check "the 1 MiB frames were refused" \
  grep -q "over the 1024-byte limit\|disconnected" silent.txt

# ---- Keys without limit ----
keeper=$(seed_of)
"$flood" "$addr" "$fingerprint" keys 20000 "$keeper" >keys.txt 2>&1
if ! check "the key flood's player is still served" test $? = 0; then
  echo "the server's warnings:"
  grep -E " (warning|error) " server.log | tail -n 20 | sed 's/^/  | /'
fi
cat keys.txt
check "every addition past the cap was refused" grep -q "^keys sent 20000 in .* refused 19985$" keys.txt
check "the refusal names the cap" grep -q "^refusal .*16" keys.txt

# ---- Players who stop reading ----
before=$(rss_mib)
"$flood" "$addr" "$fingerprint" stall "$(seed_of)" >stall.txt 2>&1 &
flood_pid=$!
sample_while "$flood_pid" stall.rss
wait "$flood_pid"
check "the stalled players were let go and the talker kept" test $? = 0
cat stall.txt
sleep 2
after=$(rss_mib)
peak=$(peak_of stall.rss)
echo "stall figures: resident ${before} MiB before, ${peak} MiB at most, ${after} MiB after"
under "the server's memory with four stalled players" "$peak"
# Given back: within a few MiB of where it was, far below the 63 MiB each once held.
if ((bound_mib != 0 && after > before + 32)); then
  echo "FAIL: the memory did not come back: ${before} MiB before, ${after} MiB after"
  failures=$((failures + 1))
fi

kill -TERM "$server_pid"
wait_server 0 server.log

# At most the cap of active keys for any identity.
active=$(python3 - world/world.sqlite <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(db.execute("SELECT MAX(c) FROM (SELECT COUNT(*) AS c FROM player_keys"
                 " WHERE revoked_at IS NULL GROUP BY uuid)").fetchone()[0])
PY
)
echo "most active keys of one identity: $active"
check "no identity holds more than 16 active keys" test "$active" = 16

finish "hostile peers were bounded"
