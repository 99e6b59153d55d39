// Invariant violations that stop the simulation thread: a lock whose holder failed, a lent
// world that did not come back. Thrown, never caught inside the tick; the thread's body
// reports it and ends.
#pragma once

#include <stdexcept>
#include <string>

namespace orrvik_server::sim {

class Fatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Stops the simulation thread with `text` ("fluid lock", "lighting lock", ...).
[[noreturn]] inline void fatal(const std::string& text) {
  throw Fatal(text);
}

}  // namespace orrvik_server::sim
