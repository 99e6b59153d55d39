#include "core/base/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/fields.h"

namespace orrvik_core::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes enc(const T& v) {
  return encode_to_vec(v);
}

template <class T>
std::expected<T, DecodeError> dec(const Bytes& b, std::size_t* consumed = nullptr) {
  return decode_prefix<T>(b, consumed);
}

struct Pos {
  std::int32_t x = 0, y = 0, z = 0;
  static constexpr Fields<&Pos::x, &Pos::y, &Pos::z> fields{};
  bool operator==(const Pos&) const = default;
};

struct Empty {
  static constexpr Fields<> fields{};
  bool operator==(const Empty&) const = default;
};

struct Forget {
  Pos pos;
  static constexpr Fields<&Forget::pos> fields{};
  bool operator==(const Forget&) const = default;
};

struct Nested {
  std::string name;
  std::vector<Pos> points;
  std::optional<std::uint64_t> maybe;
  std::array<std::uint8_t, 3> raw{};
  std::array<float, 3> floats{};
  std::tuple<bool, std::int64_t> pair{};
  static constexpr Fields<&Nested::name, &Nested::points, &Nested::maybe, &Nested::raw,
                          &Nested::floats, &Nested::pair>
      fields{};
  bool operator==(const Nested&) const = default;
};

enum class Gait : std::uint8_t { Walk, Sprint, Sneak };
constexpr std::uint32_t variant_count(Gait) {
  return 3;
}

TEST(Codec, UnsignedVarintForms) {
  EXPECT_EQ(enc(std::uint32_t{300}), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(enc(std::uint32_t{127}), (Bytes{0x7F}));
  EXPECT_EQ(enc(std::uint32_t{128}), (Bytes{0x80, 0x01}));
  EXPECT_EQ(enc(std::uint32_t{16384}), (Bytes{0x80, 0x80, 0x01}));
  EXPECT_EQ(enc(std::uint16_t{0xFFFF}), (Bytes{0xFF, 0xFF, 0x03}));
  EXPECT_EQ(enc(std::uint32_t{0xFFFFFFFF}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_EQ(enc(std::numeric_limits<std::uint64_t>::max()),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(enc(std::uint64_t{0}), (Bytes{0x00}));
  EXPECT_EQ(*dec<std::uint16_t>({0xFF, 0xFF, 0x03}), 0xFFFF);
  EXPECT_EQ(*dec<std::uint64_t>(enc(std::numeric_limits<std::uint64_t>::max())),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(Codec, LongerFormsWithinTheWidthDecode) {
  EXPECT_EQ(*dec<std::uint16_t>({0x80, 0x00}), 0);
  EXPECT_EQ(*dec<std::uint32_t>({0x80, 0x00}), 0u);
  EXPECT_EQ(*dec<std::uint64_t>({0x80, 0x00}), 0u);
  EXPECT_EQ(*dec<std::int32_t>({0x80, 0x00}), 0);
}

TEST(Codec, VarintRefusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    int width;  // 16, 32, 64
  };
  const Case cases[] = {
      {"u16 third byte 04", {0xFF, 0xFF, 0x04}, 16},
      {"u16 continuation on third byte", {0x80, 0x80, 0x80, 0x00}, 16},
      {"u32 fifth byte 10", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 32},
      {"u32 six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32},
      {"u64 tenth byte 02", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool bad = false;
    if (c.width == 16) bad = dec<std::uint16_t>(c.bytes).error().is<decode_error::BadVarint>();
    if (c.width == 32) bad = dec<std::uint32_t>(c.bytes).error().is<decode_error::BadVarint>();
    if (c.width == 64) bad = dec<std::uint64_t>(c.bytes).error().is<decode_error::BadVarint>();
    EXPECT_TRUE(bad);
  }
  EXPECT_TRUE(dec<std::uint32_t>({0x80, 0x80}).error().is<decode_error::UnexpectedEnd>());
  EXPECT_TRUE(dec<std::uint8_t>({}).error().is<decode_error::UnexpectedEnd>());
}

// A u64 varint with 16 bytes after its start is decoded from one load, nearer the end byte
// by byte: both read the same value and length and refuse the same forms.
TEST(Codec, U64VarintsReadTheSameWithRoomAfterThemAndAtTheEnd) {
  std::vector<Bytes> forms;
  for (int bits = 0; bits <= 64; ++bits) {
    const std::uint64_t v = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    forms.push_back(enc(v));
    forms.push_back(enc(v + 1));
  }
  forms.push_back({0x80, 0x00});  // longer than needed
  forms.push_back({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00});  // ten, top 0
  forms.push_back({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02});  // tenth 02
  forms.push_back({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80});  // tenth goes on
  forms.push_back(Bytes(11, 0x80));                                               // no last byte
  for (const Bytes& form : forms) {
    SCOPED_TRACE(::testing::PrintToString(form));
    Bytes roomy = form;
    roomy.resize(form.size() + 16, 0x7F);
    std::size_t at_end_used = 0;
    std::size_t roomy_used = 0;
    const auto at_end = dec<std::uint64_t>(form, &at_end_used);
    const auto with_room = dec<std::uint64_t>(roomy, &roomy_used);
    ASSERT_EQ(at_end.has_value(), with_room.has_value());
    if (at_end) {
      EXPECT_EQ(*at_end, *with_room);
      EXPECT_EQ(at_end_used, form.size());
      EXPECT_EQ(roomy_used, form.size());
    } else {
      EXPECT_TRUE(at_end.error().is<decode_error::BadVarint>());
      EXPECT_TRUE(with_room.error().is<decode_error::BadVarint>());
    }
  }
}

// Runs of u64 varints of every length (the quick form's joining of groups at 9 and 10
// bytes above all) across the decoder's batches and the end of the quick form's room: the
// values come back, a cut run ends early and a bad tenth byte anywhere is refused.
TEST(Codec, U64RunsRoundTripAtEveryLengthAndRefuseAnywhere) {
  std::uint64_t state = 0x243F6A8885A308D3ull;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Any number of significant bits from 0 to 64.
    const unsigned bits = static_cast<unsigned>(state >> 58);
    const std::uint64_t v = state ^ (state << 29);
    return bits == 0 ? 0 : v >> (64 - bits);
  };
  for (const std::size_t n : {std::size_t{1}, std::size_t{63}, std::size_t{64},
                              std::size_t{65}, std::size_t{130}, std::size_t{4200}}) {
    SCOPED_TRACE(n);
    std::vector<std::uint64_t> values(n);
    for (auto& v : values) v = next();
    values[0] = ~std::uint64_t{0};
    values[n - 1] = std::uint64_t{1} << 63;
    const Bytes bytes = enc(values);
    EXPECT_EQ(dec<std::vector<std::uint64_t>>(bytes), values);
    const Bytes cut(bytes.begin(), bytes.end() - 1);
    EXPECT_TRUE(dec<std::vector<std::uint64_t>>(cut).error().is<decode_error::UnexpectedEnd>());
  }
  // Ten-byte varints only, the tenth byte of one of them made 0x02.
  std::vector<std::uint64_t> high(80, ~std::uint64_t{0} - 12345);
  for (const std::size_t bad : {std::size_t{0}, std::size_t{40}, std::size_t{79}}) {
    SCOPED_TRACE(bad);
    Bytes bytes = enc(high);
    bytes[1 + 10 * bad + 9] = 0x02;  // after the one-byte count
    EXPECT_TRUE(dec<std::vector<std::uint64_t>>(bytes).error().is<decode_error::BadVarint>());
  }
}

// The kernels of `varint_u64_run` against the byte-at-a-time decoder (`count`) over valid,
// random and hostile bytes, every stream also cut short at each of its last 40 lengths (so
// that varints fall on both sides of the quick form's end): the same values, position,
// success and error kind.
TEST(Codec, U64RunKernelsAgreeWithTheByteDecoderOnAnyBytes) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state ^ (state >> 29);
  };
  const Bytes ten_ff(9, 0xFF);
  const auto with_tenth = [&](std::uint8_t tenth) {
    Bytes b = ten_ff;
    b.push_back(tenth);
    return b;
  };
  // Hand-made varints, each repeated through a stream of its own and mixed into the random ones.
  const std::vector<Bytes> pieces = {
      // Tenth bytes.
      with_tenth(0x00),
      with_tenth(0x01),
      with_tenth(0x02),
      with_tenth(0x7F),
      with_tenth(0x80),
      with_tenth(0xFF),
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // nine bytes, value 0
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // nine bytes, all ones
      {0x80, 0x00},                                            // longer than needed
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},        // eight bytes
      {0x00},
      {0x7F},
  };
  std::vector<Bytes> streams;
  for (const Bytes& piece : pieces) {
    Bytes s;
    for (int i = 0; i < 6; ++i) s.insert(s.end(), piece.begin(), piece.end());
    streams.push_back(s);
  }
  for (int round = 0; round < 60; ++round) {
    Bytes s;
    const int kind = round % 4;
    for (int i = 0; i < 24; ++i) {
      const std::uint64_t r = next();
      if (kind == 0) {
        // Valid varints of any length.
        const Bytes v = enc(r >> (r & 63));
        s.insert(s.end(), v.begin(), v.end());
      } else if (kind == 1) {
        // Mostly continuing bytes: long and overlong varints, tenth bytes of any value.
        for (int b = 0; b < 4; ++b) {
          const auto byte = static_cast<std::uint8_t>(r >> (8 * b));
          s.push_back((r >> (32 + b)) % 8 == 0 ? byte : (byte | 0x80));
        }
      } else if (kind == 2) {
        // Plain random bytes.
        for (int b = 0; b < 4; ++b) s.push_back(static_cast<std::uint8_t>(r >> (8 * b)));
      } else {
        // Valid ten-byte varints with a hand-made piece now and then.
        const Bytes v = r % 5 == 0 ? pieces[r % pieces.size()] : enc(r | (std::uint64_t{1} << 63));
        s.insert(s.end(), v.begin(), v.end());
      }
    }
    streams.push_back(s);
  }

  struct Outcome {
    bool ok = false;
    bool bad_varint = false;
    std::size_t position = 0;
    std::vector<std::uint64_t> values;
    bool operator==(const Outcome&) const = default;
  };
  const auto outcome = [](Reader& r, bool ok, std::vector<std::uint64_t> values) {
    return Outcome{ok, !ok && r.error().is<decode_error::BadVarint>(), r.position(),
                   std::move(values)};
  };
  std::vector<VarintKernel> kernels = {VarintKernel::Portable};
  if (varint_kernel_runs(VarintKernel::Pext)) kernels.push_back(VarintKernel::Pext);
  EXPECT_TRUE(varint_kernel_runs(varint_kernel()));

  for (const Bytes& stream : streams) {
    for (std::size_t size = stream.size() > 40 ? stream.size() - 40 : 0; size <= stream.size();
         ++size) {
      const std::span<const std::uint8_t> in(stream.data(), size);
      // About as many varints as the bytes hold: some runs end early, some refused.
      const std::size_t n = size / 3 + 2;
      Reader ref_reader(in);
      std::vector<std::uint64_t> ref_values(n, 0xA5A5A5A5A5A5A5A5ull);
      bool ref_ok = true;
      for (auto& v : ref_values) {
        if (!ref_reader.count(v)) {
          ref_ok = false;
          break;
        }
      }
      const Outcome expected = outcome(ref_reader, ref_ok, ref_values);
      for (const VarintKernel kernel : kernels) {
        SCOPED_TRACE(::testing::Message() << "kernel " << static_cast<int>(kernel) << ", "
                                          << ::testing::PrintToString(Bytes(in.begin(), in.end())));
        // A whole run, and the same bytes read as a run of one varint and then the rest.
        Reader whole(in);
        std::vector<std::uint64_t> values(n, 0xA5A5A5A5A5A5A5A5ull);
        const bool ok = whole.varint_u64_run(values, kernel);
        ASSERT_EQ(outcome(whole, ok, values), expected);
        Reader split(in);
        std::vector<std::uint64_t> parts(n, 0xA5A5A5A5A5A5A5A5ull);
        const bool split_ok = split.varint_u64_run(std::span(parts).first(1), kernel) &&
                              split.varint_u64_run(std::span(parts).subspan(1), kernel);
        ASSERT_EQ(outcome(split, split_ok, parts), expected);
      }
    }
  }
}

// The window form of the pext kernel (six varints from each 64 bytes, while 80 remain)
// with one hand-made varint at each place among long valid ones: the same values, position
// and refusal as the byte-at-a-time decoder.
TEST(Codec, U64RunWindowsMeetEachVarintFormAtEachPlace) {
  if (!varint_kernel_runs(VarintKernel::Pext)) GTEST_SKIP() << "no pext here";
  Bytes tenth_two(9, 0xFF);
  tenth_two.push_back(0x02);
  Bytes eleven(10, 0x80);
  eleven.push_back(0x00);
  const std::vector<Bytes> pieces = {
      tenth_two, eleven, Bytes(70, 0xFF), {0x80, 0x00}, {0x00}, {0x7F},
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}};
  for (const Bytes& piece : pieces) {
    for (std::size_t at = 0; at < 20; ++at) {
      Bytes s;
      for (std::size_t i = 0; i < 24; ++i) {
        const Bytes v = i == at ? piece : enc(std::uint64_t{(std::uint64_t{1} << 63) | (i * 0x0123456789ABull)});
        s.insert(s.end(), v.begin(), v.end());
      }
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(piece) << " at " << at);
      Reader ref(s);
      std::vector<std::uint64_t> expected(24, 0);
      bool ref_ok = true;
      for (auto& v : expected) {
        if (!(ref_ok = ref.count(v))) break;
      }
      Reader r(s);
      std::vector<std::uint64_t> values(24, 0);
      const bool ok = r.varint_u64_run(values, VarintKernel::Pext);
      EXPECT_EQ(ok, ref_ok);
      EXPECT_EQ(r.position(), ref.position());
      if (ok) {
        EXPECT_EQ(values, expected);
      } else {
        EXPECT_TRUE(r.error().is<decode_error::BadVarint>());
      }
    }
  }
}

// Arrays of small integers read as one run when every varint is one byte, and one by one
// when any is longer: a long varint at any place reads the same either way.
TEST(Codec, SmallIntegerArraysWithALongVarintAnywhere) {
  std::array<std::uint16_t, 27> row{};
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint16_t>(i * 4 + 19);
  EXPECT_EQ(dec<decltype(row)>(enc(row)), row);
  for (std::size_t at = 0; at < row.size(); ++at) {
    SCOPED_TRACE(at);
    auto longer = row;
    longer[at] = 0x80;
    std::size_t used = 0;
    EXPECT_EQ(dec<decltype(row)>(enc(longer), &used), longer);
    EXPECT_EQ(used, row.size() + 1);
  }
  const Bytes short_by_one(row.size() - 1, 0x05);
  EXPECT_TRUE(dec<decltype(row)>(short_by_one).error().is<decode_error::UnexpectedEnd>());
}

TEST(Codec, ZigzagForms) {
  const std::pair<std::int32_t, Bytes> cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-2, {0x03}},
      {2, {0x04}},
      {std::numeric_limits<std::int32_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<std::int32_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(enc(value), bytes) << value;
    EXPECT_EQ(*dec<std::int32_t>(bytes), value);
  }
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-5},
                         std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(*dec<std::int64_t>(enc(v)), v);
  }
}

TEST(Codec, FloatsAreLittleEndianBits) {
  EXPECT_EQ(enc(1.0f), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(enc(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // Every bit pattern decodes, NaN included, unchanged.
  const Bytes nan_bits{0x01, 0x00, 0xC0, 0x7F};
  const float nan = *dec<float>(nan_bits);
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_EQ(enc(nan), nan_bits);
  EXPECT_TRUE(dec<double>({0, 0, 0}).error().is<decode_error::UnexpectedEnd>());
}

TEST(Codec, TextStrings) {
  EXPECT_EQ(enc(std::string("abc")), (Bytes{0x03, 0x61, 0x62, 0x63}));
  EXPECT_EQ(enc(std::string()), (Bytes{0x00}));
  EXPECT_TRUE(dec<std::string>({0x01, 0xFF}).error().is<decode_error::BadUtf8>());
  std::size_t consumed = 99;
  EXPECT_TRUE(dec<std::string>({0x05, 0x61, 0x62, 0x63}, &consumed)
                  .error()
                  .is<decode_error::UnexpectedEnd>());
  EXPECT_EQ(consumed, 1u);  // the length only: the three bytes were not taken
  EXPECT_EQ(*dec<std::string>({0x02, 0xC3, 0xA9}), "\xC3\xA9");
}

TEST(Codec, OptionalsAndBools) {
  EXPECT_EQ(enc(std::optional<std::uint64_t>{}), (Bytes{0x00}));
  EXPECT_EQ(enc(std::optional<std::uint64_t>{1}), (Bytes{0x01, 0x01}));
  EXPECT_TRUE(dec<std::optional<std::uint64_t>>({0x02}).error().is<decode_error::BadOption>());
  EXPECT_TRUE(dec<bool>({0x02}).error().is<decode_error::BadBool>());
  EXPECT_EQ(*dec<bool>({0x01}), true);
}

TEST(Codec, SignedBytesAreRaw) {
  using Face = std::array<std::int8_t, 3>;
  const Face face{-1, 0, 1};
  EXPECT_EQ(enc(face), (Bytes{0xFF, 0x00, 0x01}));
  EXPECT_EQ(*dec<Face>({0xFF, 0x00, 0x01}), face);
}

TEST(Codec, RecordsAndEnumerations) {
  using Message = std::variant<Empty, Empty, Empty, Empty, Empty, Empty, Forget>;
  const Message forget = Forget{Pos{1, -1, 0}};
  EXPECT_EQ(enc(forget), (Bytes{0x06, 0x02, 0x01, 0x00}));
  EXPECT_EQ(*dec<Message>({0x06, 0x02, 0x01, 0x00}), forget);
  EXPECT_EQ(enc(Message{std::in_place_index<2>}), (Bytes{0x02}));
  EXPECT_TRUE(dec<Message>({0x07}).error().is<decode_error::BadVariant>());
  EXPECT_EQ(enc(Gait::Sneak), (Bytes{0x02}));
  EXPECT_TRUE(dec<Gait>({0x03}).error().is<decode_error::BadVariant>());
  EXPECT_EQ(enc(Empty{}), Bytes{});
}

TEST(Codec, NestedRecordRoundTrips) {
  Nested n;
  n.name = "stone";
  n.points = {{1, 2, 3}, {-4, 5, -6}};
  n.maybe = 77;
  n.raw = {9, 8, 7};
  n.floats = {0.5f, -1.0f, 3.25f};
  n.pair = {true, -9};
  const Bytes bytes = enc(n);
  std::size_t consumed = 0;
  EXPECT_EQ(*dec<Nested>(bytes, &consumed), n);
  EXPECT_EQ(consumed, bytes.size());
  // Every proper prefix fails cleanly.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(dec<Nested>(prefix).has_value()) << cut;
  }
}

TEST(Codec, HostileCountsAllocateNothing) {
  // 2^40 as a count on a 10-byte payload.
  Bytes bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0, 0, 0, 0};
  EXPECT_TRUE(dec<std::vector<std::uint8_t>>(bytes).error().is<decode_error::UnexpectedEnd>());
  EXPECT_TRUE(dec<std::vector<Pos>>(bytes).error().is<decode_error::UnexpectedEnd>());
  EXPECT_TRUE(dec<std::vector<std::string>>(bytes).error().is<decode_error::UnexpectedEnd>());
  EXPECT_EQ(detail::reserve_for<Pos>(std::uint64_t{1} << 40, 4), 0u);
  EXPECT_EQ(detail::reserve_for<std::uint64_t>(1u << 30, 1u << 30), kMaxReserveBytes / 8);
}

TEST(Codec, DecodeErrorsHaveTexts) {
  const DecodeError errors[] = {decode_error::UnexpectedEnd{}, decode_error::BadVarint{},
                                decode_error::BadBool{},       decode_error::BadUtf8{},
                                decode_error::BadOption{},     decode_error::BadVariant{}};
  for (const auto& e : errors) EXPECT_FALSE(e.message().empty());
}

}  // namespace
}  // namespace orrvik_core::proto
