# Shared by the end-to-end scripts of the `server` program. Sourcing it moves into a fresh
# scratch directory (removed at exit) and starts the failure count; `finish` ends the
# script. The functions that run the program as a server expect `server` (the binary).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0

# finish <text>: exits 1 after a failed check, else prints the text and exits 0.
finish() {
  if [[ $failures != 0 ]]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "$1"
  exit 0
}

# check <description> <command...>: counts a failure when the command fails (and answers
# false then).
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what"
    failures=$((failures + 1))
    return 1
  fi
}

# start_server <log file> <config file>: starts the server in the background (its pid in
# `server_pid`) and waits until it logs that it runs; false when it ended or took too long.
start_server() {
  local log=$1 config=$2
  NO_COLOR=1 "$server" --config "$config" >"$log" 2>&1 &
  server_pid=$!
  local waited=0
  until grep -q "server running" "$log"; do
    if ! kill -0 "$server_pid" 2>/dev/null || ((waited >= 1200)); then
      echo "FAIL: the server did not come up; its log:"
      sed 's/^/  | /' "$log"
      kill -KILL "$server_pid" 2>/dev/null
      wait "$server_pid" 2>/dev/null
      failures=$((failures + 1))
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# serve_config <log file> <config file>: starts the server and reads its address and
# certificate fingerprint into `addr` and `fingerprint`; false when either is missing.
serve_config() {
  start_server "$1" "$2" || return 1
  addr=$(field_of "$1" "server running" local_addr)
  fingerprint=$(field_of "$1" "server certificate ready" fingerprint)
  if [[ -z $addr || -z $fingerprint ]]; then
    echo "FAIL: the log names no address or fingerprint"
    sed 's/^/  | /' "$1"
    failures=$((failures + 1))
    kill -KILL "$server_pid"
    return 1
  fi
}

# field_of <log file> <message> <field>: the value of `field` on the first line that
# holds `message`.
field_of() {
  plain "$1" | grep -F -- "$2" | head -n 1 | sed -n "s/.* $3=\([^ ]*\).*/\1/p"
}

# wait_server <expected status> <log file>: waits for the server to end (at most 60 s)
# and checks its exit status.
wait_server() {
  local want=$1 log=$2 waited=0
  while kill -0 "$server_pid" 2>/dev/null && ((waited < 600)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    echo "FAIL: the server did not end; killing it"
    kill -KILL "$server_pid"
  fi
  wait "$server_pid"
  local got=$?
  if [[ $got != "$want" ]]; then
    echo "FAIL: the server exited $got, expected $want; its log:"
    sed 's/^/  | /' "$log"
    failures=$((failures + 1))
  fi
}

# plain <file>: the file as a reader of the log sees it: a mod's logged text (one quoted
# field, its "=" and quotes escaped, so that it can forge no field) unquoted and unescaped,
# so that checks can name what the mod wrote.
plain() {
  sed -e 's/^\(.*: \)"\(.*\)"\(\( ([0-9]* bytes)\)\{0,1\} mod_id=[^ ]*\)$/\1\2\3/' \
      -e 's/\\x3d/=/g' -e 's/\\x22/"/g' -- "$1" 2>/dev/null
}

# has <file> <text>: the file holds the text somewhere.
has() {
  if ! plain "$1" | grep -qF -- "$2"; then
    echo "FAIL: $1 lacks: $2"
    sed 's/^/  | /' "$1"
    failures=$((failures + 1))
  fi
}

# count_is <file> <text> <n>: the text is on exactly n lines of the file.
count_is() {
  local got
  got=$(plain "$1" | grep -cF -- "$2")
  if [[ $got != "$3" ]]; then
    echo "FAIL: $1 holds \"$2\" on $got lines, expected $3"
    sed 's/^/  | /' "$1"
    failures=$((failures + 1))
  fi
}

# stopped_cleanly <log file>: "shutting down" once, later "world flushed and closed" once.
stopped_cleanly() {
  count_is "$1" "server: shutting down" 1
  count_is "$1" "server: world flushed and closed" 1
  local down flushed
  down=$(grep -nF "server: shutting down" "$1" | head -n 1 | cut -d: -f1)
  flushed=$(grep -nF "server: world flushed and closed" "$1" | head -n 1 | cut -d: -f1)
  if [[ -z $down || -z $flushed || $flushed -lt $down ]]; then
    echo "FAIL: $1 does not log \"world flushed and closed\" after \"shutting down\""
    failures=$((failures + 1))
  fi
}

# small_world <mod dir>...: a world of the given mods (copied into mods/) with a seed of 7
# and a view of one chunk around the player, in server.toml, and a fresh player key in `key`.
small_world() {
  mkdir mods
  cp -r "$@" mods/
  printf 'bind_addr = "127.0.0.1:0"\nworld_path = "world"\nmods_path = "%s"\nseed = 7\n' \
    "$work/mods" >server.toml
  printf 'view_distance = 1\nvertical_view_distance = 1\n' >>server.toml
  key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
}

# plays_as_expected <mode> <expected output>: the scripted player (`client`) plays `mode`
# against the running server and prints exactly the expected lines; on a failed run the
# server's log is shown.
plays_as_expected() {
  if "$client" "$addr" "$fingerprint" "$key" "$1" >played.txt; then
    cat played.txt
    if [[ $(cat played.txt) != "$2" ]]; then
      echo "FAIL: the player saw otherwise; expected:"
      echo "$2"
      failures=$((failures + 1))
    fi
  else
    echo "the server's log:"
    sed 's/^/  | /' server.log
    failures=$((failures + 1))
  fi
}

# wait_line <file> <text> [-E]: waits at most 60 s for a line of the file holding the text
# (matching it as an extended regular expression with -E); false after that.
wait_line() {
  local mode=${3:--F} waited=0
  until plain "$1" | grep -q "$mode" -- "$2"; do
    ((waited >= 600)) && return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

# expect_line <file> <text> [what failed]: `wait_line`, a failure counted (and said) when
# no such line comes.
expect_line() {
  wait_line "$1" "$2" && return 0
  echo "FAIL: ${3:-no line with '$2' in $1}"
  failures=$((failures + 1))
  return 1
}

# world_config <config file> <world directory> <mods directory> [lines]: a served world's
# config on 127.0.0.1 with a port of the system's choosing, followed by the given lines.
world_config() {
  printf 'bind_addr = "127.0.0.1:0"\nworld_path = "%s"\nmods_path = "%s"\n%s\n' \
    "$2" "$PWD/$3" "${4:-}" >"$1"
}

# wait_logged <log file> <text> [seconds: 60]: waits until the running server logs the text;
# false once it has ended or the time has passed.
wait_logged() {
  local waited=0 tenths=$((${3:-60} * 10))
  until plain "$1" | grep -qF -- "$2"; do
    if ! kill -0 "$server_pid" 2>/dev/null || ((waited >= tenths)); then return 1; fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# rock_mods: the example mods but arrival, which lifts players to the surface, copied into
# mods/: for scripts that play at the spawn block, inside the ground.
rock_mods() {
  mkdir mods
  cp -r "$examples/mods/terrain" "$examples/mods/hand" mods/
}

# console <port> <token> <command>...: authenticates on the remote console at 127.0.0.1 and
# sends each command, printing each reply (without its terminator); false when the console
# does not take the token.
console() {
  python3 - "$@" <<'PY'
import socket, sys
port, token, commands = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
    def reply():
        data = b""
        while not data.endswith(b"\n.\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode().removesuffix("\n.\n")
    reply()  # the greeting
    s.sendall(f"auth {token}\n".encode())
    if not reply().startswith("ok: authenticated"):
        sys.exit("not authenticated")
    for command in commands:
        s.sendall(f"{command}\n".encode())
        print(reply())
PY
}
