#!/usr/bin/env bash
# The `client` program on a real X display (run under xvfb-run): a direct join of a local
# world with the example mods starts the engine before the window, opens the window
# "Orrvik", joins, receives chunks and draws them (the window's own pixels: sky above the
# horizon, terrain below); the mouse turns the view at once and again after Escape and a
# click on "Resume"; the time keys wind the example sky on to dusk, whose reddened sky
# fills the top of the window; closing the window the way a window manager does
# (WM_DELETE_WINDOW) ends the program cleanly, session first, engine last.
#   client_window.sh <client binary> <server binary> <examples folder> [screenshot.png]
set -u
here=$(cd "$(dirname "$0")" && pwd)
client=$1
server=$2
examples=$3
shot=${4:-}
source "$here/lib.sh" || exit 1
source "$here/client_lib.sh" || exit 1
export ORRVIK_TRACE_FRAMES=$work/frames.csv
data=$XDG_DATA_HOME/orrvik
log=$data/client.log

# share <seconds> <per cent> <window> <x0,y0,x1,y1> <kind>: reads the box from the window
# itself until more than that share of its pixels are of the kind, for at most that many
# seconds (frames are slow on a software renderer); prints the last share and fails when
# it never got there. Kinds: "sky" (the light blue of a day sky) or "world" (anything
# else: terrain, water, trees).
share() {
  /usr/bin/python3 - "$@" <<'PY'
import sys, time
from Xlib import X, display
seconds, wanted, window = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
x0, y0, x1, y1 = (int(v) for v in sys.argv[4].split(","))
kind = sys.argv[5]
d = display.Display()
w = d.create_resource_object("window", window)
deadline = time.monotonic() + seconds
while True:
    raw = w.get_image(x0, y0, x1 - x0, y1 - y0, X.ZPixmap, 0xFFFFFFFF).data
    n = total = 0
    for i in range(0, len(raw), 4 * 7):  # every seventh pixel is plenty
        b, g, r = raw[i], raw[i + 1], raw[i + 2]
        total += 1
        sky = b > 200 and g > 160 and r > 110 and b > r + 15
        n += sky if kind == "sky" else not sky
    got = 100 * n // max(total, 1)
    if got > wanted or time.monotonic() > deadline:
        break
    time.sleep(0.5)
print(got)
sys.exit(0 if got > wanted else 1)
PY
}

# line_of <text>: the number of the first log line holding the text (0 when none).
line_of() {
  local n
  n=$(grep -n -F -- "$1" "$log" | head -n 1 | cut -d: -f1)
  echo "${n:-0}"
}

# dusky <window>: true when a tenth of the top band of the window is dusk sky, red over
# green and blue and not dark (by day the sky is blue and the lit grass green; by night
# both are near black).
dusky() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
from Xlib import X, display
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
geometry = w.get_geometry()
raw = w.get_image(0, 0, geometry.width, geometry.height // 8, X.ZPixmap, 0xFFFFFFFF).data
pixels = len(raw) // 4
dusk = sum(1 for i in range(0, len(raw), 4)
           if raw[i + 2] > 60 and raw[i + 2] > raw[i + 1] and raw[i + 2] > raw[i])
if dusk * 10 < pixels:
    sys.exit(1)
print(f"top of the window: {100 * dusk // pixels}% dusk sky")
PY
}

# seen_twice <text>: true once the log holds the text on two lines.
seen_twice() {
  test "$(grep -c -F -- "$1" "$log")" -ge 2
}

# looks_around <when>: the mouse turns the view down, the ground filling the upper half
# of the window (half of it is world before: a busy machine has left 85% showing), and up
# again, the sky back in it; a dead mouse look fails both. The move
# comes in steps, each far more than enough alone: a slow (sanitized) frame may take the
# grab after the first of them.
looks_around() {
  local down up
  for _ in 1 2 3; do
    xdotool mousemove_relative -- 0 900 2>/dev/null
    sleep 0.3
  done
  down=$(share 30 90 "$window" "$upper" world)
  check "$1: the mouse turns the view down (${down:-no}% world above the middle)" \
    test "${down:-0}" -gt 75
  for _ in 1 2 3; do
    xdotool mousemove_relative -- 0 -900 2>/dev/null
    sleep 0.3
  done
  up=$(share 30 5 "$window" "$upper" sky)
  check "$1: and up again (${up:-no}% sky above the middle)" test "${up:-0}" -gt 5
}

cp -r "$examples/mods" "$work/mods"
# The world is made first by the server with a fixed seed, so every run looks out on the
# same view from the spawn: a random one can face a lake, whose sky-blue water reads as sky.
printf 'bind_addr = "127.0.0.1:0"\nworld_path = "world"\nmods_path = "%s"\nseed = %s\n' \
  "$work/mods" 7 >made.toml
if start_server made.log made.toml; then
  kill -TERM "$server_pid"
  wait_server 0 made.log
fi
printf 'menu = false\nserver = "embedded"\nworld_path = "world"\nmods_path = "%s"\nview_distance = 2\n' \
  "$work/mods" >client.toml

"$client" >out.txt 2>err.txt &
pid=$!

open_window "client window"
check "a window titled Orrvik" test -n "$window"
check "the engine listened on loopback" \
  grep -qE 'embedded server listening addr="?127\.0\.0\.1:[0-9]+' "$log"
check "before the window opened" \
  test "$(line_of 'embedded server listening')" -gt 0 -a \
  "$(line_of 'embedded server listening')" -lt "$(line_of 'window open')"

# Joined once the content tables arrived; then a moment for the first chunks.
if ! wait_for 60 grep -q "atlas built" err.txt; then
  echo "FAIL: the session never received the content tables"
  dump
  failures=$((failures + 1))
fi
# The world is drawn: the player stands on the ground looking level, so the sky shows in
# the window's upper half (hills and trees may hide some of it) and the world (terrain,
# water, trees) fills a band well below the middle.
if [[ -n $window ]]; then
  read -r width height < <(xdotool getwindowgeometry "$window" |
    sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
  upper="0,0,$width,$((height / 2))"
  lower="0,$((height * 7 / 10)),$width,$((height * 8 / 10))"
  sky=$(share 60 5 "$window" "$upper" sky)
  check "the sky is drawn above the horizon (${sky:-no}% of the upper half)" test "${sky:-0}" -gt 5
  ground=$(share 60 80 "$window" "$lower" world)
  check "the world is drawn below the horizon (${ground:-no}% of a band below)" \
    test "${ground:-0}" -gt 80
  echo "drawn: ${sky:-no}% sky in the upper half, ${ground:-no}% world in a band below"
  # Mouse look, straight into the world with nothing clicked: a long move of the mouse
  # downward turns the view to the ground, which fills the upper half; the same move
  # upward brings the sky back. After Escape and a click on "Resume" it works the same.
  looks_around "straight into the world"
  xdotool windowfocus --sync "$window" key --window "$window" Escape 2>/dev/null
  check "Escape paused the engine" wait_for 20 grep -q "embedded server paused" "$log"
  # "← Resume" leads the pause sheet's header, at the same place in every window this size.
  xdotool mousemove --window "$window" 325 135 click 1 2>/dev/null
  check "\"Resume\" resumed it" wait_for 20 grep -q "embedded server resumed" "$log"
  looks_around "after \"Resume\""
  # A new world opens at 0.3 of the day (morning); nine presses of "]" (0.05 each) wind the
  # sky on to about 0.75, dusk.
  xdotool windowfocus --sync "$window" 2>/dev/null
  for _ in 1 2 3 4 5 6 7 8 9; do xdotool key --window "$window" bracketright 2>/dev/null; done
  check "the sky is wound on to dusk" wait_for 15 dusky "$window"
fi
if [[ -n $shot && -n $window ]]; then
  screenshot "$shot"
fi

# Escape opens the pause menu, which pauses the local engine; a second Escape resumes it
# (once each already above, through "Resume").
if [[ -n $window ]]; then
  xdotool windowfocus --sync "$window" key --window "$window" Escape 2>/dev/null
  check "Escape paused the engine again" wait_for 20 seen_twice "embedded server paused"
  xdotool key --window "$window" Escape 2>/dev/null
  check "a second Escape resumed it" wait_for 20 seen_twice "embedded server resumed"
fi

close_window "$window"
requested=$(line_of "window close requested")
closed=$(line_of "session closed")
stopped=$(line_of "embedded server stopped")
check "the window's loop saw the close" test "$requested" -gt 0
check "the session closed first" test "$closed" -gt "$requested"
check "then the engine stopped" test "$stopped" -gt "$closed"

# The frame log: frames were presented and the session held chunks.
check "frames were presented" \
  awk -F, 'NR > 1 && $4 == 1 { found = 1 } END { exit !found }' frames.csv
check "the session held chunks" \
  awk -F, 'NR > 1 && $13 > 0 { found = 1 } END { exit !found }' frames.csv

finish "client window: ok"
