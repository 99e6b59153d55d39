// Arbitrary text as a stored PEM file: never a crash or an over-read, and a block that
// decodes yields at most three bytes for every four characters of its body.
#include <cstdlib>
#include <string_view>

#include "net/cert.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_pem {

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view label : {"CERTIFICATE", "PRIVATE KEY"}) {
    const auto der = orrvik_server::pem_to_der(text, label);
    if (der && der->size() > size * 3 / 4 + 3) std::abort();
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("pem", test_one_input);

}  // namespace fuzz_pem
