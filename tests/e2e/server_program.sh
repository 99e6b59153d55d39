#!/usr/bin/env bash
# Drives the real `server` binary through its offline modes and its command line:
#   server_program.sh <server binary> <fixtures directory>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
fixtures=$2
source "$here/lib.sh" || exit 1

# run <expected status> <args...>: runs the server, keeping stdout and stderr.
run() {
  local want=$1
  shift
  NO_COLOR=1 "$server" "$@" >out.txt 2>err.txt
  local got=$?
  if [[ $got != "$want" ]]; then
    echo "FAIL: server $* exited $got, expected $want"
    sed 's/^/  out| /' out.txt
    sed 's/^/  err| /' err.txt
    failures=$((failures + 1))
  fi
}
# same <file> <expected text>: the file holds exactly the text.
same() {
  if [[ $(cat "$1") != "$2" ]]; then
    echo "FAIL: $1 differs from what was expected:"
    diff <(echo "$2") "$1" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
}

# No arguments: a usage error naming --config.
run 2
has err.txt "--config"
run 2 --check-mods a --create-mod b
run 2 --config c.toml --check-mods a
run 2 --into somewhere
run 0 --version
same out.txt "server 0.4.2"
run 0 --help
# The paragraphs are wrapped: their words, however the lines fall.
tr -s ' \n' '  ' <out.txt >help_words.txt
has help_words.txt "Exits 0 if every mod is usable and 1 otherwise, so CI can gate on it."

# The mod check. A folder with no mod in it fails: a gate that checked nothing.
mkdir empty
run 1 --check-mods empty
same out.txt "checking mods in \`empty\`
  no mods loaded
  warning: no blocks registered; this mod set has no placeable content
  warning: no mods found under \`empty\`"
same err.txt "FAILED — no mod found, so nothing was checked; point the check at the folder that holds the mods' folders"
# What a live server would do wrong, each named with its file and line or the missing file:
# a generator failing on its first chunk, a texture not in the mod's folder, a HUD script
# that does not compile.
mkdir -p authored/gen authored/tex authored/hud
for mod in gen tex hud; do
  printf 'id = "%s"\nname = "%s"\nversion = "1.0.0"\n' $mod $mod >authored/$mod/mod.toml
done
printf 'local stone = game.register_block{id = "stone"}\ngame.register_on_generate(function(buffer, pos)\n  buffer:fill_all(stone + nil)\nend)\n' >authored/gen/init.lua
printf 'game.register_block{id = "stone", textures = {all = "textures/stone.png"}}\n' >authored/tex/init.lua
printf 'game.register_hud_script{file = "meter.lua", reserve = 40}\n' >authored/hud/init.lua
printf 'hud.on_draw(function(state)\n  hud.text{text = "hp" .. }\nend)\n' >authored/hud/meter.lua
run 1 --check-mods authored
has out.txt "  3 mod(s) loaded, in order:"
has err.txt "  3 mod(s) FAILED:"
has err.txt "    gen: failed on its first chunk: mod \`gen\` errored in on_generate"
has err.txt "      gen/init.lua:3: attempt to perform arithmetic on a nil value"
has err.txt "    tex: the texture of block \`tex:stone\`, \`textures/stone.png\`, is not in the mod's folder; clients will draw the missing-texture placeholder"
has err.txt "    hud: the HUD script \`meter.lua\` does not load on a client: mod \`hud\` failed to load"
has err.txt "      hud/meter.lua:2: unexpected symbol near '}'"
# Pointed at one mod's own folder, the check names the folder it wants.
run 1 --check-mods authored/tex
has out.txt "  warning: \`authored/tex\` is itself a mod (it holds mod.toml); the check wants the folder that holds the mods, \`authored\`"
same err.txt "FAILED — no mod found, so nothing was checked; point the check at the folder that holds the mods' folders"
run 1 --check-mods "$fixtures/script_mods"
has out.txt "  3 mod(s) loaded, in order:"
has err.txt "    beta: mod \`beta\` errored in init.lua"
has err.txt "      beta/init.lua:1: beta cannot start"
has err.txt "FAILED — these mods would be silently disabled on a live server"
run 0 --check-mods "$fixtures/gen_mods"
has out.txt "    terrain:grass (id 2)"
has out.txt "OK"
run 1 --check-mods "$fixtures/mods"
has err.txt "  could not resolve mod dependencies"
has err.txt "  caused by: mod \`alpha\` requires \`base\`"
touch plain_file
run 1 --check-mods plain_file
same err.txt "checking mods in \`plain_file\`
  \`plain_file\` is not a directory
FAILED"

# The scaffold: a new mod that checks clean, alone and through --check-mods.
run 0 --create-mod my_mod --into T
same out.txt "created \`T/my_mod\`
checked: it loads and registers my_mod:beacon
Put it in the server's mods directory and read its README.md."
run 0 --check-mods T
has out.txt "    my_mod 0.1.0"
has out.txt "    my_mod:beacon (id 2)"
has out.txt "OK"
run 1 --create-mod my_mod --into T
same err.txt "cannot create the mod \`my_mod\`
  \`T/my_mod\` already exists; a template never overwrites"
run 1 --create-mod Bad
has err.txt "\`Bad\` is not a mod id"
run 1 --create-mod quoted --name 'a\b'
same err.txt "cannot create the mod \`quoted\`
  the name must be one line, not empty, with no double quote in it"
mkdir here && cd here || exit 1
run 0 --create-mod abc --license Apache-2.0
has out.txt "created \`./abc\`"
has abc/mod.toml 'license = "Apache-2.0"'
cd .. || exit 1
run 0 --create-mod "probe_$$" --into T
if compgen -G "${TMPDIR:-/tmp}/orrvik-create-mod-probe_$$-*" >/dev/null; then
  echo "FAIL: a scratch directory was left behind"
  failures=$((failures + 1))
fi

# Serving: configuration errors are reported through the log, and only there.
run 1 --config missing.toml
has out.txt "could not read config file \`missing.toml\`"
has out.txt "  caused by: "
echo "max_players = 0" >bad.toml
run 1 --config bad.toml
has out.txt "invalid config in \`bad.toml\`: max_players must be at least 1"
# Start refusals name what is wrong and change nothing. Another program's database:
mkdir -p foreign
python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("CREATE TABLE invoices (n)"); c.commit()' foreign/world.sqlite
printf 'bind_addr = "127.0.0.1:0"\nworld_path = "foreign"\n' >foreign.toml
run 1 --config foreign.toml
has out.txt "caused by: \`foreign/world.sqlite\` is not an Orrvik world: it holds other tables"
if [[ $(python3 -c 'import sqlite3, sys; print(len(sqlite3.connect(sys.argv[1]).execute("SELECT name FROM sqlite_master").fetchall()))' foreign/world.sqlite) != 1 ]]; then
  echo "FAIL: the foreign database gained tables"
  failures=$((failures + 1))
fi
# A server identity of which only the certificate is left:
mkdir -p half
printf 'bind_addr = "127.0.0.1:0"\nworld_path = "half"\n' >half.toml
echo "kept" >half/server-cert.pem
run 1 --config half.toml
has out.txt "the server identity is half there: \`half/server-cert.pem\` exists but \`half/server-key.pem\` does not. Put the missing file back, or delete both to make a new server identity; clients that pinned the old one will refuse it"
same half/server-cert.pem "kept"

SPDLOG_LEVEL=off NO_COLOR=1 "$server" --config missing.toml >out.txt 2>err.txt
status=$?
if [[ $status != 1 || -s out.txt || -s err.txt ]]; then
  echo "FAIL: with logging off a configuration error must exit 1 silently (got $status)"
  failures=$((failures + 1))
fi

finish "all server program checks passed"
