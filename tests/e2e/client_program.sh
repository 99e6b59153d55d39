#!/usr/bin/env bash
# Drives the real `client` binary through its start: a failed start's printed causes, the
# log file and its rotation, and a data folder set in the settings.
#   client_program.sh <client binary>
set -u
here=$(cd "$(dirname "$0")" && pwd)
client=$1
source "$here/lib.sh" || exit 1

export HOME=$work/home XDG_DATA_HOME=$work/xdg NO_COLOR=1
unset DISPLAY WAYLAND_DISPLAY SPDLOG_LEVEL
data=$XDG_DATA_HOME/orrvik

# run <expected status>: runs the client in the working folder, keeping stdout and stderr.
run() {
  "$client" >out.txt 2>err.txt
  local got=$?
  if [[ $got != "$1" ]]; then
    echo "FAIL: client exited $got, expected $1"
    sed 's/^/  out| /' out.txt
    sed 's/^/  err| /' err.txt
    failures=$((failures + 1))
  fi
}

# Asking for help prints the usage and creates nothing; an unknown word is an error.
"$client" --help >out.txt 2>err.txt
check "--help exits 0" test $? -eq 0
check "--help prints the usage" grep -q '^usage: client \[--help\]' out.txt
check "--help names the settings file" grep -q 'client.toml' out.txt
check "--help makes no data folder" test ! -e "$data"
"$client" --bogus >out.txt 2>err.txt
check "an unknown option exits 2" test $? -eq 2
check "it is named" grep -q '^orrvik client: unknown option `--bogus`' err.txt
check "with the usage" grep -q '^usage: client' err.txt
check "still no data folder" test ! -e "$data"

# Bad key bindings end the start with the error and each of its causes.
printf '[bound\n' >bindings.toml
run 1
check "the error leads stderr" grep -q '^orrvik client: ' err.txt
check "a cause follows it" grep -q '^  caused by: ' err.txt
check "nothing but the failure on stderr" \
  bash -c '! grep -v -e "^orrvik client: " -e "^  caused by: " err.txt'
rm bindings.toml

# A start that gets as far as the player's key, then fails: the engine cannot open a world
# in a plain file.
printf 'not a folder\n' >plain
printf 'menu = false\nserver = "embedded"\nworld_path = "plain"\n' >client.toml
# An empty log from before is not kept; the older one stays.
mkdir -p "$data"
: >"$data/client.log"
printf 'older run\n' >"$data/client.1.log"
run 1
check "the first run logs the key" grep -q 'identity ready uuid=' "$data/client.log"
check "every line also on stderr" grep -q 'identity ready uuid=' err.txt
check "no colour in the file" bash -c "! grep -q $'\e\\[' '$data/client.log'"
check "an empty log is not rotated" grep -qx 'older run' "$data/client.1.log"
first=$(cat "$data/client.log")

sleep 1
run 1
check "the second start keeps the first run's log" \
  bash -c "[[ \$(cat '$data/client.1.log') == \"\$1\" ]]" _ "$first"
check "and writes its own" grep -q 'identity ready uuid=' "$data/client.log"
check "which is another" bash -c "! cmp -s '$data/client.log' '$data/client.1.log'"

# A data folder set in the settings takes every file but the settings and the log.
printf 'menu = false\nserver = "embedded"\nworld_path = "plain"\ndata_path = "%s"\n' \
  "$work/elsewhere" >client.toml
run 1
check "the key is in the set folder" test -f "$work/elsewhere/identity.key"
check "no log in the set folder" test ! -e "$work/elsewhere/client.log"
check "the log stays in the default folder" grep -q 'identity ready' "$data/client.log"

finish "client program: ok"
