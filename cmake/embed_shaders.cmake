# Writes a C++ source that carries every shader's text under its file name. Run as a script:
#   cmake -DOUT=<file.cpp> -DSHADERS=<a.glsl,b.glsl,...> -P
string(REPLACE "," ";" shaders "${SHADERS}")
set(body "")
foreach(path IN LISTS shaders)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" text)
  if(text MATCHES "\\)glsl\"")
    message(FATAL_ERROR "${name} holds the raw string's closing mark")
  endif()
  string(APPEND body "    {\"${name}\", R\"glsl(${text})glsl\"},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from shaders/ by cmake/embed_shaders.cmake; do not edit.
#include \"client/render/shaders.h\"

namespace client::render {

std::span<const ShaderSource> embedded_shaders() {
  static constexpr ShaderSource kSources[] = {
${body}  };
  return kSources;
}

}  // namespace client::render
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
