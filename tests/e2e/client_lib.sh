# What the `client` scripts share, sourced after lib.sh: they run under xvfb-run, start the
# client in the background as $pid with its output in out.txt and err.txt, and wait on
# what it logs.

if [[ -z ${DISPLAY:-} ]]; then
  echo "no X display: run under xvfb-run"
  exit 1
fi
export HOME=$work/home XDG_DATA_HOME=$work/xdg NO_COLOR=1 SDL_AUDIODRIVER=dummy
unset SPDLOG_LEVEL ORRVIK_TRACE_PHYSICS ORRVIK_TRACE_FRAMES

# screenshot <file.png>: the whole X screen as a PNG, for a person to look at.
screenshot() {
  /usr/bin/python3 - "$1" <<'PY' || echo "note: no screenshot taken"
import struct, sys, zlib
from Xlib import X, display
screen = display.Display().screen()
width, height = screen.width_in_pixels, screen.height_in_pixels
raw = screen.root.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF).data
rows = bytearray()
for y in range(height):
    line = raw[y * width * 4:(y + 1) * width * 4]
    rows.append(0)
    rows += bytes(v for x in range(width) for v in (line[4 * x + 2], line[4 * x + 1], line[4 * x]))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
              + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))
PY
}

# wait_for <seconds> <command...>: true once the command succeeds, false after the time or
# once the client has ended and the command still fails (asked once more after the end,
# since the client may have done it just before ending).
wait_for() {
  local limit=$(($1 * 10))
  shift
  local waited=0
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null || ((waited >= limit)); then
      "$@"
      return
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}
dump() {
  echo "  the client's log:"
  # A sanitized engine's over-budget ticks would bury everything else.
  grep -v "a tick ran over its budget" err.txt | sed 's/^/  | /' | tail -n 30
}
# stacks: where each of the client's threads stands, for a client that hangs (when the
# machine has a debugger; nothing otherwise). The main thread (the window's loop and the
# close path) comes first and whole: the driver's and the engine's threads alone run to
# hundreds of lines, and the debugger lists the main thread last.
stacks() {
  command -v gdb >/dev/null || return 0
  echo "  the client's threads, the main one first:"
  timeout 60 gdb -q -batch -p "$pid" -ex "thread 1" -ex "bt 40" -ex "thread apply all bt 4" 2>&1 |
    grep -E '^(\[Switching to thread|Thread|#)' | sed 's/^/  | /' | head -n 400
}

# open_window <name>: sets $window to the window "Orrvik" once the client says it is open;
# a client that opens none fails the script as "<name>: failed".
open_window() {
  if ! wait_for 60 grep -q "window open" err.txt; then
    echo "FAIL: no window opened"
    dump
    kill -KILL "$pid" 2>/dev/null
    failures=$((failures + 1))
    finish "$1: failed"
  fi
  window=$(xdotool search --name '^Orrvik$' | head -n 1)
}

# close_window <window>: closes it as a window manager's close button does, then checks
# that the client ends, and ends with status 0.
close_window() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0])))
d.flush()
PY
  # Sent once, as a window manager does: a close that is not seen is a failure. It is seen
  # at the end of the frame being drawn, which a software renderer on a busy machine can
  # take many seconds over.
  local seen=1
  if ! wait_for 60 grep -q "window close requested" err.txt; then
    echo "FAIL: the client did not see the close"
    dump
    stacks
    seen=0
    failures=$((failures + 1))
  fi
  if ! wait_for 60 bash -c '! kill -0 "$1" 2>/dev/null' _ "$pid"; then
    echo "FAIL: the client did not end after the close"
    ((seen)) && dump && stacks
    kill -KILL "$pid" 2>/dev/null
    failures=$((failures + 1))
  fi
  wait "$pid"
  local status=$?
  if [[ $status != 0 ]]; then
    echo "FAIL: the client exited $status"
    dump
    failures=$((failures + 1))
  fi
}

# join_with_mod <name> <mod folder>: starts the client ($client) on a local world of the
# examples' mods ($examples) plus the given test mod, sets $window, waits until the content
# tables arrived and a moment more for the mod's first drawing, and saves a screenshot to
# $shot when one is asked for.
join_with_mod() {
  cp -r "$examples/mods" "$work/mods"
  cp -r "$2" "$work/mods/$(basename "$2")"
  printf 'menu = false\nserver = "embedded"\nworld_path = "world"\nmods_path = "%s"\nview_distance = 2\n' \
    "$work/mods" >client.toml
  "$client" >out.txt 2>err.txt &
  pid=$!
  open_window "$1"
  check "a window titled Orrvik" test -n "$window"
  if ! wait_for 60 grep -q "atlas built" err.txt; then
    echo "FAIL: the session never received the content tables"
    dump
    failures=$((failures + 1))
  fi
  sleep 3
  if [[ -n ${shot:-} && -n $window ]]; then
    screenshot "$shot"
  fi
}
