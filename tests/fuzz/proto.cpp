// Arbitrary frame payloads through whole-message decoding and validation, in both
// directions: never a crash, a hang, an over-read or a huge allocation. What decodes
// re-encodes to bytes that decode to the same encoding again (longer varint forms shrink,
// so the first re-encoding is the reference).
#include <cstdlib>

#include "core/proto/client.h"
#include "core/proto/server.h"
#include "core/proto/validate.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_proto {

using namespace orrvik_core::proto;

template <class M, class Validate>
void exercise(std::span<const std::uint8_t> payload, Validate validate) {
  const auto message = decode<M>(payload);
  if (!message) {
    (void)message.error().message();
    return;
  }
  if (const auto checked = validate(*message); !checked) (void)checked.error().message();
  const auto once = encode(*message);
  if (!once) std::abort();  // a payload of at most 1 MiB re-encodes no longer
  const auto again = decode<M>(*once);
  if (!again) std::abort();
  const auto twice = encode(*again);
  if (!twice || *twice != *once) std::abort();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  exercise<ClientMessage>(payload, validate_client_message);
  exercise<ServerMessage>(payload, validate_server_message);
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("proto", test_one_input);

}  // namespace fuzz_proto
