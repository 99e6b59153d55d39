// An operating-system failure as the cause of a module error.
#pragma once

#include <string>
#include <system_error>

#include "core/base/error.h"

namespace orrvik_core {

/// An operating-system failure (of a file, a folder, a rename) as a cause; callers can
/// still test its code, e.g. for a file that does not exist.
class OsError : public Error {
 public:
  explicit OsError(std::error_code code) : code(code) {}
  std::string message() const override { return code.message(); }

  std::error_code code;
};

}  // namespace orrvik_core
