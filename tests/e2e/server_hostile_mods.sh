#!/usr/bin/env bash
# Hostile mod sets, one per fault of the mod sandbox (tests/fixtures/hostile_mods), each
# beside a witness mod that loads after it. The mod check reports each attacker failing
# and the witness not, and never crashes; a served world holding every set disables each
# attacker with its fault, in a tick of its own, while the witness keeps loading and
# ticking; SIGINT during the last attacker's stall ends it, saves the world and exits 0. A
# world whose mod is slow on every tick, for ever, stops on SIGTERM within a few seconds.
#   server_hostile_mods.sh <server binary> <fixtures directory> [longest tick, seconds]
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
fixtures=$2/hostile_mods
source "$here/lib.sh" || exit 1

# The longest a tick may take, in seconds: the tick and one entry's budget (one stall a
# tick), with room for a loaded machine, where the work charged to the budget (fresh
# memory above all) takes longer. Without the sandbox's bounds a stall held the tick for
# a minute or for good.
max_tick=${3:-10}

rows=()
while read -r set mod fault; do
  [[ -z $set || $set == \#* ]] && continue
  rows+=("$set|$mod|$fault")
done <"$fixtures/faults.txt"

# The mod check, one set at a time (a set of several attackers has a row for each).
mkdir -p served_mods
cp -r "$fixtures/witness/." served_mods/
for row in "${rows[@]}"; do
  IFS='|' read -r set mod fault <<<"$row"
  if [[ ! -e $set.status ]]; then
    mkdir -p "check/$set"
    cp -r "$fixtures/$set/." "$fixtures/witness/." "check/$set/"
    cp -r "$fixtures/$set/." served_mods/
    NO_COLOR=1 "$server" --check-mods "check/$set" >"$set.out" 2>"$set.err"
    echo $? >"$set.status"
  fi
  status=$(<"$set.status")
  if [[ $status != 1 ]]; then
    echo "FAIL: the check of $set exited $status, expected 1"
    sed 's/^/  | /' "$set.out" "$set.err" | tail -n 20
    failures=$((failures + 1))
    continue
  fi
  has "$set.err" "    $mod: "
  has "$set.err" "mod \`$mod\` $fault"
  count_is "$set.err" "zz_witness" 0
  has "$set.out" "witness tick 1 mod_id=zz_witness"
done

# A served world with every set.
world_config server.toml world served_mods "seed = 47"
if start_server served.log server.toml; then
  # The stalls before it take up to a few seconds each on a loaded machine.
  wait_logged served.log "f12 stalling now" 120
  kill -INT "$server_pid"
  wait_server 0 served.log
  stopped_cleanly served.log
  for row in "${rows[@]}"; do
    IFS='|' read -r set mod fault <<<"$row"
    # The stop ends the last stall where it stands, a fault of nobody's, or comes after it.
    [[ $mod == f12_stall_every_way ]] && continue
    has served.log "mod \`$mod\` $fault"
  done
  has served.log "witness loaded mod_id=zz_witness"
  # No engine line names the witness: the forged one stays inside the attacker's own line,
  # escaped, and no terminal escape reaches the log.
  count_is served.log "error orrvik: disabling mod after a tick failure mod_id=zz_witness" 0
  count_is served.log $'\x1b' 0
  # Every tick the server timed, and the witness's wait between two of its ticks.
  python3 - "$max_tick" served.log <<'PY' || failures=$((failures + 1))
import datetime, re, sys
limit, path = float(sys.argv[1]), sys.argv[2]
times, overruns, stall, stop = [], [], None, None
for line in open(path, encoding="utf-8", errors="replace"):
    stamp = line.split(" ", 1)[0]
    if re.search(r' "witness tick \d+" mod_id=zz_witness$', line.rstrip("\n")):
        times.append(datetime.datetime.fromisoformat(stamp.rstrip("Z")))
    ran = re.search(r"a tick ran over its budget — ([0-9.]+)ms total", line)
    if ran:
        overruns.append(float(ran.group(1)) / 1000)
    if "f12 stalling now" in line:
        stall = stamp
    if "server: shutting down" in line:
        stop = stamp
if len(times) < 45:
    sys.exit(f"FAIL: the witness ticked {len(times)} times, expected at least 45")
waits = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
worst = max(waits + overruns)
print(f"witness ticks: {len(times)}; longest tick or wait: {worst:.3f} s; "
      f"ticks over time (s): {' '.join(f'{t:.2f}' for t in overruns)}; "
      f"stall began {stall}, stop began {stop}")
if worst > limit:
    sys.exit(f"FAIL: a tick took {worst:.3f} s, more than {limit} s")
PY
fi

# A served world whose mod takes most of its budget on every tick, for ever, without a
# fault: SIGTERM stops it, with the world saved, within a few seconds.
mkdir -p slow_mods
cp -r "$fixtures/witness/." "$fixtures/f32_slow_forever/." slow_mods/
world_config slow.toml slow_world slow_mods "seed = 47"
if start_server slow.log slow.toml; then
  wait_logged slow.log "f32 slow tick 21" 120
  has slow.log "f32 slow tick 21"
  asked=$(date +%s.%N)
  kill -TERM "$server_pid"
  wait_server 0 slow.log
  took=$(python3 -c 'import sys, time; print(f"{time.time() - float(sys.argv[1]):.2f}")' "$asked")
  stopped_cleanly slow.log
  count_is slow.log "mod \`f32_slow_forever\`" 0
  if python3 -c 'import sys; sys.exit(float(sys.argv[1]) > 5)' "$took"; then
    echo "the slow world stopped $took s after SIGTERM"
  else
    echo "FAIL: the slow world took $took s to stop after SIGTERM, more than 5 s"
    failures=$((failures + 1))
  fi
fi

finish "all hostile mod checks passed"
