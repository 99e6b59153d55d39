// The `client` program.
#include <cstddef>
#include <span>

#include "client/shell/entry.h"

// Passes all arguments, program name included, on and returns the exit status.
int main(int argc, char** argv) {
  return client::main(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
