// The byte layout of structured fuzz inputs, written once per input type as a `layout`
// member that names its fields in order. `Reader` fills the fields from fuzz bytes and
// forgives everything (a short input reads zeros and empty values, a length is cut to what
// is left), so every byte string is some input; `Writer` produces the bytes a `Reader`
// reads back exactly, which is how the seed corpus is made.
//
//   uint8_t, uint16_t, uint32_t, int64_t   1, 2, 4, 8 bytes, little-endian
//   bool                                   1 byte, odd is true
//   std::string, std::vector<uint8_t>      2-byte length, then that many bytes
//   std::optional<T>                       1 byte (odd: present), then T when present
//   std::vector<T> (other T)               1 byte count, then the items (those the input
//                                          still has bytes for)
//   a struct with `layout`                 its fields, as `layout` names them
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace orrvik_core::fuzzing {

template <class T>
concept Unsigned = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t>;

/// Fills input fields from fuzz bytes.
struct Reader {
  std::span<const std::uint8_t> in;

  template <Unsigned T>
  void operator()(T& v) {
    v = static_cast<T>(take(sizeof(T)));
  }
  void operator()(std::int64_t& v) { v = static_cast<std::int64_t>(take(8)); }
  void operator()(bool& v) { v = (take(1) & 1) != 0; }
  void operator()(std::vector<std::uint8_t>& v) {
    const auto bytes = run();
    v.assign(bytes.begin(), bytes.end());
  }
  void operator()(std::string& v) {
    const auto bytes = run();
    v.assign(bytes.begin(), bytes.end());
  }
  template <class T>
  void operator()(std::optional<T>& v) {
    if ((take(1) & 1) == 0) {
      v.reset();
      return;
    }
    (*this)(v.emplace());
  }
  template <class T>
  void operator()(std::vector<T>& v) {
    // Items past the end of the input are left out rather than read as defaults, so that a
    // count byte alone costs nothing.
    const auto count = static_cast<std::size_t>(take(1));
    v.clear();
    while (v.size() < count && !in.empty()) (*this)(v.emplace_back());
  }
  template <class T>
  requires requires(T& t, Reader& r) { t.layout(r); }
  void operator()(T& v) { v.layout(*this); }

  /// `bytes` bytes little-endian; 0 for what is missing.
  std::uint64_t take(std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes && !in.empty(); ++i) {
      v |= static_cast<std::uint64_t>(in.front()) << (8 * i);
      in = in.subspan(1);
    }
    return v;
  }

 private:
  std::span<const std::uint8_t> run() {
    const auto n = std::min<std::size_t>(take(2), in.size());
    const auto bytes = in.first(n);
    in = in.subspan(n);
    return bytes;
  }
};

/// Writes input fields as `Reader` reads them. Lengths and counts beyond their field's
/// width are the caller's mistake: seeds are small.
struct Writer {
  std::vector<std::uint8_t> out;

  template <Unsigned T>
  void operator()(const T& v) {
    put(v, sizeof(T));
  }
  void operator()(const std::int64_t& v) { put(static_cast<std::uint64_t>(v), 8); }
  void operator()(const bool& v) { put(v ? 1 : 0, 1); }
  void operator()(const std::vector<std::uint8_t>& v) { run(v.data(), v.size()); }
  void operator()(const std::string& v) {
    run(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  }
  template <class T>
  void operator()(const std::optional<T>& v) {
    put(v ? 1 : 0, 1);
    if (v) (*this)(*v);
  }
  template <class T>
  void operator()(const std::vector<T>& v) {
    put(v.size(), 1);
    for (const auto& item : v) (*this)(item);
  }
  template <class T>
  requires requires(T& t, Writer& w) { t.layout(w); }
  void operator()(T v) {
    // `layout` serves both directions, so it is not const: it runs on a copy.
    v.layout(*this);
  }

 private:
  void put(std::uint64_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void run(const std::uint8_t* data, std::size_t size) {
    put(size, 2);
    out.insert(out.end(), data, data + size);
  }
};

/// The input of type T that `data` spells.
template <class T>
T read_input(const std::uint8_t* data, std::size_t size) {
  T value{};
  Reader reader{std::span<const std::uint8_t>(data, size)};
  reader(value);
  return value;
}

/// The bytes that spell `value`.
template <class T>
std::vector<std::uint8_t> write_input(const T& value) {
  Writer writer;
  writer(value);
  return std::move(writer.out);
}

}  // namespace orrvik_core::fuzzing
