// Until the window handler is in: the loop refuses.
#include "client/shell/pending.h"

namespace client {

std::expected<void, orrvik_core::ErrorSource> run_event_loop(Client&) {
  return std::unexpected(std::make_shared<orrvik_core::TextError>("this build has no window"));
}

}  // namespace client
