// Steps of the run that the window handler and the opening of worlds provide.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/shell/client.h"
#include "core/base/error.h"
#include "core/base/uuid.h"
#include "server/handle/server_handle.h"

namespace client {

/// Creates the window's event loop and runs it with `client` as its handler.
/// Errors: the loop cannot be created or fails.
[[nodiscard]] std::expected<void, orrvik_core::ErrorSource> run_event_loop(Client& client);

}  // namespace client
