#!/usr/bin/env bash
# A mod's dialog in the `client` program on a real X display (run under xvfb-run): a direct
# join of a local world whose test mod shows every joining player a compact dialog with one
# button; a click on it reaches the mod's dialog handler as a "left" press.
#   client_dialog.sh <client binary> <examples folder> <fixtures folder> [screenshot.png]
set -u
here=$(cd "$(dirname "$0")" && pwd)
client=$1
examples=$2
fixtures=$3
shot=${4:-}
source "$here/lib.sh" || exit 1
source "$here/client_lib.sh" || exit 1
log=$XDG_DATA_HOME/orrvik/client.log

join_with_mod "client dialog" "$fixtures/dialog/asker"

# The compact dialog is first placed in the middle of the screen, its button filling it. The
# player joins (and the mod shows the dialog) a while after the content arrives: the pointer
# moves to the button once the dialog is open and the cursor free for it, as a player's would.
check "the client opened the mod's dialog" \
  wait_for 60 grep -q "a dialog opened.*form=ask" err.txt
if [[ -n $window ]]; then
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT / 2))
  sleep 0.5
  xdotool click 1
fi
check "the mod heard a left press of its button" \
  wait_for 20 grep -q "dialog asker:ask pressed ok left" "$log"

kill -TERM "$pid" 2>/dev/null
if ! wait_for 60 bash -c '! kill -0 "$1" 2>/dev/null' _ "$pid"; then
  kill -KILL "$pid" 2>/dev/null
fi
wait "$pid" 2>/dev/null
if ((failures > 0)); then dump; fi
finish "client dialog: ok"
