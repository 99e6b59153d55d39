// What compiling a chunk will cost, read from its text before the parser runs. Lua's
// parser matches every label against the labels and pending jumps of its function, so its
// time grows with the square of their number; the scan counts them so that a chunk can be
// charged that work, or refused, before the parser starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orrvik_core::script::chunk_scan {

/// The most labels (`::name::`) and the most `goto` statements one chunk may hold; Lua's
/// own limit is 32,767 of each per function, reached only after seconds of matching.
inline constexpr std::size_t kMaxLabels = 4096;
inline constexpr std::size_t kMaxGotos = 4096;
/// Label matches the parser makes in the time of one instruction (each a pointer compare
/// for a name of up to 40 bytes; a longer name is compared byte by byte).
inline constexpr std::uint64_t kMatchesPerInstruction = 2;

/// The jump structure of a chunk's text, as Lua's lexer reads it: comments and strings of
/// every form are passed over.
struct Shape {
  std::size_t labels = 0;        // `::name::` declarations
  std::size_t gotos = 0;         // `goto` statements
  std::size_t breaks = 0;        // `break` statements (the parser keeps each as a jump)
  std::size_t longest_name = 0;  // bytes of the longest label or goto name
};

/// Scans `text`. Never fails: text the lexer would refuse is scanned as far as it goes.
Shape scan(std::string_view text);

/// The instructions compiling a chunk of `bytes` with `shape` is charged: its bytes at
/// `text_bytes_per_instruction` each, and every label matched against every label and
/// jump before it.
std::uint64_t compile_work(std::size_t bytes, const Shape& shape,
                           std::uint64_t text_bytes_per_instruction);

}  // namespace orrvik_core::script::chunk_scan
