// The members a record puts on the wire and in the database, in order. A record declares
// `static constexpr Fields<&T::a, &T::b> fields{};`: the list lives in the type alone, so
// declaring it instantiates nothing (a tuple of member pointers, instantiated in every
// file that sees the record, was a large share of the build).
#pragma once

#include <cstddef>

#include "core/base/fields.h"

namespace orrvik_core {

template <auto... Members>
struct Fields {
  static constexpr std::size_t size = sizeof...(Members);
};

}  // namespace orrvik_core
