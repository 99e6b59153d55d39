#!/usr/bin/env bash
# Checks every entry point of one shader file with glslangValidator: each `#ifdef <entry>`
# block whose name says its stage (vertex…/vs_…/…_vertex, fragment…/fs_…/…_fragment) is
# compiled as that stage.
set -euo pipefail
file="$1"
validator="${GLSLANG_VALIDATOR:-glslangValidator}"
checked=0
while read -r entry; do
  case "$entry" in
    vertex* | vs_* | *_vertex) stage=vert ;;
    fragment* | fs_* | *_fragment) stage=frag ;;
    *) continue ;;
  esac
  if ! "$validator" -l -S "$stage" "-D$entry" "$file" >/tmp/check_shader.$$ 2>&1; then
    echo "$file ($entry, $stage):"
    cat /tmp/check_shader.$$
    rm -f /tmp/check_shader.$$
    exit 1
  fi
  checked=$((checked + 1))
done < <(sed -n 's/^#ifdef \([A-Za-z0-9_]*\).*/\1/p' "$file")
rm -f /tmp/check_shader.$$
if [ "$checked" -eq 0 ]; then
  echo "$file: no entry points"
  exit 1
fi
echo "$file: $checked entry points"
