// Arbitrary text as a known-hosts file: never a crash; what it reads, written as the file
// is saved, reads back as the same entries.
#include <cstdlib>
#include <string_view>

#include "client/trust.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_known_hosts {

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = client::trust::parse_known_hosts(text, false);
  const auto saved = client::trust::known_hosts_text(entries);
  if (client::trust::parse_known_hosts(saved, false) != entries) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("known_hosts", test_one_input);

}  // namespace fuzz_known_hosts
