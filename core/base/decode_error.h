// Why bytes did not decode: the codec's error, kept apart so that headers naming it in a
// signature need not include the codec.
#pragma once

#include <string>

#include "core/base/error.h"

namespace orrvik_core::proto {

namespace decode_error {
/// The input ended inside a value, or a declared length exceeds the bytes left.
struct UnexpectedEnd {
  std::string message() const { return "the input ended while more data was expected"; }
};
/// A varint longer than its type allows, or with bits beyond its width.
struct BadVarint {
  std::string message() const { return "a varint did not terminate within its type's width"; }
};
/// A bool byte other than 00 and 01.
struct BadBool {
  std::string message() const { return "a bool byte was neither 0 nor 1"; }
};
/// A text string whose bytes are not UTF-8.
struct BadUtf8 {
  std::string message() const { return "a text was not valid UTF-8"; }
};
/// An optional's tag byte other than 00 and 01.
struct BadOption {
  std::string message() const { return "an optional's tag was neither 0 nor 1"; }
};
/// An enumeration's variant index that is not below its number of variants.
struct BadVariant {
  std::string message() const { return "the value did not decode: unknown variant index"; }
};

/// A value that decoded but breaks a rule of its own type (checked by its custom form).
struct BadValue {
  std::string detail;  // which rule, for example "a plan's box has a zero extent"
  std::string message() const { return "the value did not decode: " + detail; }
};
}  // namespace decode_error

struct DecodeError : ErrorOf<decode_error::UnexpectedEnd, decode_error::BadVarint,
                             decode_error::BadBool, decode_error::BadUtf8, decode_error::BadOption,
                             decode_error::BadVariant, decode_error::BadValue> {
  using ErrorOf::ErrorOf;
};

}  // namespace orrvik_core::proto
