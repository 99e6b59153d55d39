// Arbitrary bytes through the remote console's line reading: fed in pieces of varying
// size (the input three times over, so the line limit is reached), every line is under
// the limit and the lines together are the bytes read; decoded lines are trimmed valid
// UTF-8 and their words hold no white space.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/utf8.h"
#include "core/base/unicode.h"
#include "server/rcon/listener.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_rcon_lines {

namespace rcon = orrvik_server::rcon;

void check_line(const std::string& raw) {
  const std::string line = rcon::decode_line(raw);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  if (!orrvik_core::is_valid_utf8({bytes, line.size()})) std::abort();
  if (orrvik_core::unicode::trim_white_space(line) != line) std::abort();
  std::size_t total = 0;
  for (const std::string& word : rcon::split_words(line)) {
    if (word.empty() || orrvik_core::unicode::find_white_space(word)) std::abort();
    total += word.size();
  }
  if (total > line.size()) std::abort();
  if (const auto token = rcon::auth_token_of(line); token && !line.starts_with("auth ")) {
    std::abort();
  }
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string once(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string input = once + once + once;

  rcon::LineBuffer lines;
  std::string taken;  // every line given out, in order
  std::size_t at = 0;
  bool closed = false;
  for (;;) {
    auto next = lines.next(closed);
    if (std::holds_alternative<rcon::LineBuffer::TooLong>(next)) {
      // Only ever after `kLineLimit` bytes without an LF, or with the LF as the last.
      if (input.size() - taken.size() < rcon::kLineLimit - 1) std::abort();
      break;
    }
    if (auto* line = std::get_if<std::string>(&next)) {
      if (line->empty() || line->size() >= rcon::kLineLimit) std::abort();
      if (line->find('\n') != line->size() - 1 &&
          !(closed && line->find('\n') == std::string::npos)) {
        std::abort();
      }
      taken += *line;
      check_line(*line);
      continue;
    }
    if (closed) break;
    if (lines.room() == 0) std::abort();
    const std::size_t count = std::min({piece, lines.room(), input.size() - at});
    if (count == 0) {
      closed = true;
      continue;
    }
    lines.append(std::string_view(input).substr(at, count));
    at += count;
  }
  if (input.compare(0, taken.size(), taken) != 0) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("rcon_lines", test_one_input);

}  // namespace fuzz_rcon_lines
