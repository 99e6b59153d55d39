#!/usr/bin/env bash
# Checks every entry point of one shader file with glslangValidator: each `#ifdef <entry>`
# block of a name with a lower-case letter (upper-case names are switches) is compiled, as a
# vertex stage when its name says so (vertex…/vs_…/…_vertex), else as a fragment stage, the
# rule the client's `shader_entries` (client/render/shaders.cpp) follows.
#
# Usage: check_shader.sh FILE [INCLUDE_DIR]
# Lines `#include "<file>"` are spliced in from INCLUDE_DIR (default: FILE's folder) exactly
# as the client splices its built-in shaders (client/render/shaders.cpp): the file's text
# between `#line 1 <k>` and `#line <next line> 0`; an unknown file, a malformed line or an
# include inside an included file becomes an `#error` line and `int include_failed[-1];`.
set -euo pipefail
file="$1"
include_dir="${2:-$(dirname "$file")}"
validator="${GLSLANG_VALIDATOR:-glslangValidator}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
spliced="$work/spliced.glsl"

awk -v dir="$include_dir" '
  function trimmed(line) { sub(/^[ \t]+/, "", line); return line }
  function is_directive(line) { return substr(trimmed(line), 1, 8) == "#include" }
  # The named file, or "" for a malformed line.
  function included_name(line,    rest, name) {
    rest = substr(trimmed(line), 9)
    sub(/^[ \t]+/, "", rest)
    if (substr(rest, 1, 1) != "\"") return ""
    rest = substr(rest, 2)
    if (index(rest, "\"") <= 1) return ""
    name = substr(rest, 1, index(rest, "\"") - 1)
    rest = substr(rest, index(rest, "\"") + 1)
    if (rest !~ /^[ \t\r]*$/) return ""
    return name
  }
  function fail(message) { print "#error " message; print "int include_failed[-1];" }
  function printable(name,    out, i, c) {
    out = ""
    for (i = 1; i <= length(name); i++) {
      c = substr(name, i, 1)
      out = out (c ~ /[A-Za-z0-9_.-]/ ? c : "?")
    }
    return out
  }
  {
    if (!is_directive($0)) { print; next }
    name = included_name($0)
    if (name == "") { fail("malformed include line"); next }
    path = dir "/" name
    read = name ~ /^[^\/]+\.glsl$/ ? (getline inner < path) : -1
    if (read < 0) {
      fail("unknown include " printable(name))
      next
    }
    print "#line 1 " (++includes)
    while (read > 0) {
      if (is_directive(inner)) {
        fail(printable(name) " includes a file but includes go one level deep")
      } else {
        print inner
      }
      read = (getline inner < path)
    }
    close(path)
    print "#line " (NR + 1) " 0"
  }
' "$file" >"$spliced"

checked=0
while read -r entry; do
  case "$entry" in
    *[a-z]*) ;;
    *) continue ;;
  esac
  case "$entry" in
    vertex* | vs_* | *_vertex) stage=vert ;;
    *) stage=frag ;;
  esac
  if ! "$validator" -l -S "$stage" "-D$entry" "$spliced" >"$work/log" 2>&1; then
    echo "$file ($entry, $stage):"
    cat "$work/log"
    exit 1
  fi
  checked=$((checked + 1))
done < <(sed -n 's/^#ifdef \([A-Za-z0-9_]*\).*/\1/p' "$spliced")
if [ "$checked" -eq 0 ]; then
  echo "$file: no entry points"
  exit 1
fi
echo "$file: $checked entry points"
