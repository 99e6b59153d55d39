// Storing fuzz rows in a world database: each value bound with the storage class the
// engine gives its column (text with its exact bytes, UTF-8 or not), unless the row's
// damage byte swaps one column for a value of another class, as a damaged or hand-edited
// file may hold. Rows the schema refuses (a repeated key, a NULL) are left out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/frame.h"
#include "core/base/sqlite.h"
#include "tests/fuzz/support/inputs.h"

namespace orrvik_core::fuzzing {

/// `text`'s bytes.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// A TEXT column's value, stored with exactly these bytes.
struct Text {
  std::string_view bytes;
};
/// A BLOB column's value.
struct Blob {
  std::span<const std::uint8_t> bytes;
};
/// A NULL, for an optional column without a value.
struct Null {};
/// A REAL, which no column of the schema holds.
struct Real {};

using Cell = std::variant<Text, Blob, std::int64_t, Null, Real>;

/// Inserts one row ("INSERT OR IGNORE"). Damage d != 0 replaces column d % n by, after
/// (d / n) % 4: a REAL, a TEXT, a BLOB or a NULL. False when SQLite refused the statement.
inline bool insert_row(sqlite::Connection& conn, std::string_view table,
                       std::initializer_list<std::string_view> columns, std::vector<Cell> cells,
                       Damage damage) {
  if (damage != 0) {
    static constexpr std::uint8_t kByte[] = {'x'};
    const Cell spoilt[] = {Real{}, Text{"x"}, Blob{kByte}, Null{}};
    cells[damage % cells.size()] = spoilt[damage / cells.size() % 4];
  }
  std::string sql = "INSERT OR IGNORE INTO " + std::string(table) + " (";
  std::string values;
  std::size_t i = 0;
  for (const std::string_view column : columns) {
    if (i > 0) sql += ", ", values += ", ";
    sql += column;
    const std::string n = "?" + std::to_string(i + 1);
    const Cell& cell = cells[i++];
    if (std::holds_alternative<Text>(cell)) {
      values += "CAST(" + n + " AS TEXT)";  // bound as a BLOB: the bytes need not be UTF-8
    } else if (std::holds_alternative<Null>(cell)) {
      values += "NULL";
    } else if (std::holds_alternative<Real>(cell)) {
      values += "0.5";
    } else {
      values += n;
    }
  }
  sql += ") VALUES (" + values + ")";
  auto st = conn.prepare(sql);
  if (!st) return false;
  for (i = 0; i < cells.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    bool bound = true;
    if (const auto* t = std::get_if<Text>(&cells[i])) {
      bound = st->bind_blob(at, bytes_of(t->bytes)).has_value();
    } else if (const auto* b = std::get_if<Blob>(&cells[i])) {
      bound = st->bind_blob(at, b->bytes).has_value();
    } else if (const auto* v = std::get_if<std::int64_t>(&cells[i])) {
      bound = st->bind_int64(at, *v).has_value();
    }
    if (!bound) return false;
  }
  return st->execute().has_value();
}

/// The stored bytes of a framed value: as given, or the first `header` bytes followed by
/// one zstd frame of the rest.
inline Bytes stored_bytes(const Framed& value, std::size_t header) {
  if (!value.frame) return value.bytes;
  const std::size_t kept = std::min(header, value.bytes.size());
  Bytes out(value.bytes.begin(), value.bytes.begin() + static_cast<std::ptrdiff_t>(kept));
  const auto frame =
      persist::compress_frame(std::span<const std::uint8_t>(value.bytes).subspan(kept));
  if (frame) out.insert(out.end(), frame->begin(), frame->end());
  return out;
}

}  // namespace orrvik_core::fuzzing
