/*
 * Flattens an error and its causes into text, following source() from the outermost error inward
 * until it returns null.
 */
#include "core/base/error.h"

namespace orrvik_core {

std::string format_error_chain(const Error& error) {
  std::string out = error.message();
  // Only a null source ends this walk, so a chain must never loop back on itself.
  for (const Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
    out += "\ncaused by: ";
    out += cause->message();
  }
  return out;
}

std::string error_chain_line(const Error& error) {
  std::string out = error.message();
  for (const Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
    out += ": ";
    out += cause->message();
  }
  return out;
}

void print_error(std::FILE* out, const Error& error) {
  const std::string text = format_error_chain(error);
  std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace orrvik_core
