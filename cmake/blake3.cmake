# BLAKE3 from the reference C sources that Debian ships with its Rust crate.
file(GLOB ORRVIK_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT ORRVIK_BLAKE3_DIRS)
list(POP_BACK ORRVIK_BLAKE3_DIRS ORRVIK_BLAKE3_DIR)
if(NOT ORRVIK_BLAKE3_DIR OR NOT EXISTS ${ORRVIK_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps.sh")
endif()
add_library(orrvik_blake3 STATIC
  ${ORRVIK_BLAKE3_DIR}/blake3.c
  ${ORRVIK_BLAKE3_DIR}/blake3_dispatch.c
  ${ORRVIK_BLAKE3_DIR}/blake3_portable.c
  ${ORRVIK_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${ORRVIK_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${ORRVIK_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${ORRVIK_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(orrvik_blake3 SYSTEM PUBLIC ${ORRVIK_BLAKE3_DIR})
set_target_properties(orrvik_blake3 PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON
                                               UNITY_BUILD OFF)
target_compile_options(orrvik_blake3 PRIVATE -w)
