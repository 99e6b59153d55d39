#!/usr/bin/env bash
# The `client` program on a real X display (run under xvfb-run) with its plain settings:
# it starts to the front menu (the menu's background colour around the sheet, read back
# from the screen), and a click on "Create" makes a local world, opens it on an embedded
# engine on loopback and joins it; closing the window ends the program cleanly.
#   client_menu.sh <client binary> <examples folder> [screenshot.png]
set -u
here=$(cd "$(dirname "$0")" && pwd)
client=$1
examples=$2
shot=${3:-}
source "$here/lib.sh" || exit 1
source "$here/client_lib.sh" || exit 1
data=$XDG_DATA_HOME/orrvik

# pixels <window> <x,y>...: the colour at each point of the window as "r g b" lines.
pixels() {
  /usr/bin/python3 - "$@" <<'EOF'
import sys
from Xlib import X, display
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
for point in sys.argv[2:]:
    x, y = (int(v) for v in point.split(","))
    raw = w.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
    print(raw[2], raw[1], raw[0])  # 24-bit TrueColor: blue, green, red, pad
EOF
}

cp -r "$examples/mods" "$work/mods"
# The plain start: no `menu = false`, so the front menu comes first.
printf 'mods_path = "%s"\nview_distance = 2\n' "$work/mods" >client.toml

"$client" >out.txt 2>err.txt &
pid=$!

open_window "client menu"
check "a window titled Orrvik" test -n "$window"
check "no engine before the menu" bash -c '! grep -q "server listening" err.txt'
sleep 2
if [[ -n $shot ]]; then
  screenshot "$shot"
fi

# The 1280 × 720 window holds the sheet at (280, 90) to (1000, 630); around it the menu's
# background (0.05, 0.06, 0.08 linear, on an sRGB surface).
colours=$(pixels "$window" 100,100 1270,710 640,40 640,680 140,360)
check "the menu's background around the sheet" \
  test "$(sort -u <<<"$colours")" = "63 69 80"
inside=$(pixels "$window" 640,560)
check "the sheet is drawn over it" test "$inside" != "63 69 80"

# "Create" sits at the end of the new-world row, after the field.
xdotool mousemove --window "$window" 679 312 click 1 2>/dev/null
check "Create opened a world on an engine on loopback" \
  wait_for 60 grep -qE 'server listening local_addr=127\.0\.0\.1:[0-9]+' err.txt
check "the session joined it" wait_for 60 grep -q "atlas built" err.txt
check "the new world is in the list" wait_for 10 grep -q 'name = "New World"' "$data/worlds.toml"
check "its folder was made under worlds/" test -n "$(ls -A "$data/worlds" 2>/dev/null)"

close_window "$window"
[[ $failures == 0 ]] || dump
finish "client menu: ok"
