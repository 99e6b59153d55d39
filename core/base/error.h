// Errors as values: every module's error derives from `Error`, so one printer can
// walk any chain of causes.
#pragma once

#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orrvik_core {

/// The common face of every module error: a display text and an optional cause.
class Error {
 public:
  virtual ~Error() = default;
  /// The exact display text of this error alone (no causes).
  virtual std::string message() const = 0;
  /// The wrapped inner error, or null.
  virtual const Error* source() const { return nullptr; }
};

/// Owned, shareable cause; shared so that errors stay cheap to copy.
using ErrorSource = std::shared_ptr<const Error>;

/// Wraps a concrete error value as a cause.
template <class E>
ErrorSource make_source(E error) {
  static_assert(std::is_base_of_v<Error, E>);
  return std::make_shared<const E>(std::move(error));
}

/// The error's text, then each source on its own line after "caused by: ".
std::string format_error_chain(const Error& error);

/// The error's text, then each source after ": ", all on one line: for log events, which
/// carry one line each ("could not save fluid: world database error: disk I/O error").
std::string error_chain_line(const Error& error);

/// Writes `format_error_chain` and a final newline to `out`.
void print_error(std::FILE* out, const Error& error);

/// A module error: one of `Kinds` (each a struct with `std::string message() const`)
/// plus an optional source. Modules derive a named type from it:
///   struct CodecError : ErrorOf<Kinds...> { using ErrorOf::ErrorOf; };
template <class... Kinds>
class ErrorOf : public Error {
 public:
  using Kind = std::variant<Kinds...>;

  template <class K>
    requires(std::is_constructible_v<Kind, K &&>)
  ErrorOf(K&& kind, ErrorSource source = {})  // NOLINT(google-explicit-constructor)
      : kind(std::forward<K>(kind)), cause(std::move(source)) {}

  std::string message() const override {
    return std::visit([](const auto& k) { return k.message(); }, kind);
  }
  const Error* source() const override { return cause.get(); }

  /// True when this error is of kind `K`.
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  /// The kind's fields when this error is of kind `K`, else null.
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind);
  }

  Kind kind;
  ErrorSource cause;
};

/// An error that is only a text (for wrapping foreign failures such as a library's message).
class TextError : public Error {
 public:
  explicit TextError(std::string text, ErrorSource source = {})
      : text_(std::move(text)), cause_(std::move(source)) {}
  std::string message() const override { return text_; }
  const Error* source() const override { return cause_.get(); }

 private:
  std::string text_;
  ErrorSource cause_;
};

}  // namespace orrvik_core

// GCC 12 at -O3 reports moving an error variant that holds strings out of one expected
// into another as maybe-uninitialized, a known false positive of variant moves; the
// warning is silenced for that one return only.
#if defined(__GNUC__) && !defined(__clang__)
#define ORRVIK_VARIANT_MOVE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define ORRVIK_VARIANT_MOVE_END _Pragma("GCC diagnostic pop")
#else
#define ORRVIK_VARIANT_MOVE_BEGIN
#define ORRVIK_VARIANT_MOVE_END
#endif

/// Propagates the error of an `std::expected` expression out of the current function,
/// converting it to the function's error type; yields the value otherwise.
#define ORRVIK_TRY(expr)                                               \
  ({                                                                   \
    auto&& orrvik_try_result_ = (expr);                                \
    if (!orrvik_try_result_) {                                         \
      ORRVIK_VARIANT_MOVE_BEGIN                                        \
      return std::unexpected(std::move(orrvik_try_result_).error());   \
      ORRVIK_VARIANT_MOVE_END                                          \
    }                                                                  \
    std::move(orrvik_try_result_).value();                             \
  })
