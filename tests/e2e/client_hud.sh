#!/usr/bin/env bash
# The in-world screen of the `client` program on a real X display (run under xvfb-run): a
# direct join of a local world whose test mod pushes a HUD script (a green word and a black
# square under the crosshair), a compact dialog and chat lines. A readback of the window
# shows the HUD's word, the chat and, once the menu key has closed the dialog, the
# crosshair; the next press pauses; a volume changed on the settings sheet is in
# `client.toml` after the frame.
#   client_hud.sh <client binary> <examples folder> <fixtures folder> [screenshot.png]
set -u
here=$(cd "$(dirname "$0")" && pwd)
client=$1
examples=$2
fixtures=$3
shot=${4:-}
source "$here/lib.sh" || exit 1
source "$here/client_lib.sh" || exit 1
log=$XDG_DATA_HOME/orrvik/client.log

# count <window> <x0,y0,x1,y1> <kind>: how many pixels of the box are of the kind: "green"
# (the HUD's word), "white" (light grey to white: chat text), "bright" (any channel over
# 100: the crosshair on the HUD's black square) or "frame" (the toolkit's blue of a slider's
# frame).
count() {
  /usr/bin/python3 - "$@" <<'PY'
import sys
from Xlib import X, display
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
x0, y0, x1, y1 = (int(v) for v in sys.argv[2].split(","))
raw = w.get_image(x0, y0, x1 - x0, y1 - y0, X.ZPixmap, 0xFFFFFFFF).data
kind = sys.argv[3]
n = 0
for i in range(0, len(raw), 4):
    b, g, r = raw[i], raw[i + 1], raw[i + 2]
    if kind == "green" and g > 200 and r < 100 and b < 100: n += 1
    if kind == "white" and min(r, g, b) > 180 and max(r, g, b) - min(r, g, b) < 20: n += 1
    if kind == "bright" and max(r, g, b) > 100: n += 1
    if kind == "frame" and b > 90 and b > r + 50 and b > g + 20: n += 1
print(n)
PY
}

# over <count> <window> <box> <kind>: true when more than <count> pixels are of the kind.
over() { (($(count "$2" "$3" "$4") > $1)); }
# none <window> <box> <kind>: true when no pixel is of the kind.
none() { (($(count "$1" "$2" "$3") == 0)); }

join_with_mod "client hud" "$fixtures/hud/shower"

if [[ -n $window ]]; then
  # The 1280 × 720 window: the word near (27, 133) to (110, 213); the chat panel at the
  # bottom left; the crosshair within 10 pixels of (640, 360).
  # Frames are slow on a software renderer: each readback is tried for a while.
  check "the HUD script's word is drawn" wait_for 15 over 30 "$window" 0,100,300,260 green
  check "the chat is drawn" wait_for 15 over 20 "$window" 0,600,560,720 white

  xdotool windowfocus --sync "$window" key --window "$window" Escape 2>/dev/null
  check "the first Escape asked the dialog to close" \
    wait_for 20 grep -qE "dialog (shower:)?ask closed" "$log"
  check "the crosshair lies over the HUD's square" \
    wait_for 15 over 10 "$window" 628,348,653,373 bright
  check "the square's corners stay black" wait_for 15 none "$window" 620,340,627,347 bright

  xdotool key --window "$window" Escape 2>/dev/null
  check "the second Escape paused the engine" wait_for 20 grep -q "embedded server paused" "$log"

  # "Settings" on the pause menu, then a click at the left end of the settings page's
  # "master" volume slider.
  xdotool mousemove --window "$window" 325 183 click 1 2>/dev/null
  # The settings sheet is up once the master slider's frame spans the row the pause sheet
  # leaves dark between its buttons (a click there on the pause sheet could leave the world).
  check "the settings sheet is drawn" wait_for 30 over 1500 "$window" 300,194,700,202 frame
  if [[ -n $shot ]]; then screenshot "${shot%.png}-settings.png"; fi
  before=$(cat client.toml)
  xdotool mousemove --window "$window" 292 196 click 1 2>/dev/null
  check "the volume is in client.toml after the frame" \
    wait_for 20 grep -qE '^master = 0(\.0+)?$' client.toml
  [[ $(cat client.toml) != "$before" ]] || echo "note: client.toml unchanged"
fi

close_window "$window"
[[ $failures == 0 ]] || dump
finish "client hud: ok"
