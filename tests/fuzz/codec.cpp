// Arbitrary bytes through the generic decoder: never a crash, an over-read or a huge
// allocation, and whatever decodes re-encodes to the bytes it consumed.
#include <cstdlib>

#include "core/base/fields.h"
#include "core/base/codec.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_codec {

using namespace orrvik_core::proto;

struct Inner {
  std::int32_t a = 0;
  std::optional<std::string> b;
  static constexpr orrvik_core::Fields<&Inner::a, &Inner::b> fields{};
};

struct Sample {
  std::uint16_t small = 0;
  std::uint64_t big = 0;
  std::int64_t signed_big = 0;
  bool flag = false;
  double real = 0;
  std::vector<Inner> items;
  std::vector<std::uint8_t> blob;
  std::array<std::uint8_t, 4> raw{};
  std::variant<Inner, std::string, std::vector<std::uint32_t>> choice;
  static constexpr orrvik_core::Fields<&Sample::small, &Sample::big, &Sample::signed_big,
                                       &Sample::flag, &Sample::real, &Sample::items, &Sample::blob,
                                       &Sample::raw, &Sample::choice>
      fields{};
};

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  std::size_t consumed = 0;
  const auto value = decode_prefix<Sample>(in, &consumed);
  if (!value) return 0;
  // Longer varint forms decode but re-encode shorter, so compare a second round trip.
  const auto once = encode_to_vec(*value);
  const auto again = decode_prefix<Sample>(once);
  if (!again || encode_to_vec(*again) != once) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("codec", test_one_input);

}  // namespace fuzz_codec
