# Writes the C++ source that carries the mod template inside the `server` program.
# Run as a script: cmake -DOUT=<file.cpp> -DSOURCE_DIR=<repo> -DENTRIES=<path|source|filled,...> -P
string(REPLACE "," ";" ENTRIES "${ENTRIES}")
set(arrays "")
set(table "")
set(n 0)
foreach(entry IN LISTS ENTRIES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 source)
  list(GET parts 2 filled)
  file(READ "${SOURCE_DIR}/${source}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    message(FATAL_ERROR "template file ${source} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "constexpr unsigned char kTemplate${n}[${size}] = {\n${bytes}\n};\n")
  string(APPEND table "    {\"${path}\", kTemplate${n}, ${filled}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the template files by cmake/embed_template.cmake; do not edit.
#include \"server/scaffold.h\"

namespace orrvik_server::scaffold {
namespace {
${arrays}
constexpr TemplateFile kTemplateFiles[] = {
${table}};
}  // namespace

std::span<const TemplateFile> template_files() { return kTemplateFiles; }

}  // namespace orrvik_server::scaffold
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
