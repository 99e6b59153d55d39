// The seven reasons a start of the server engine fails, each with its display text and
// the error it wraps as its source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/base/error.h"
#include "core/persist/world_db.h"
#include "core/script/lua_vm/host.h"
#include "core/persist/session_store.h"
#include "net/cert.h"

namespace orrvik_server::transport::quic {
struct TransportError;
}

namespace orrvik_server::handle {

namespace start_error {
/// The world database (or its options) could not be opened; the `WorldError` is the
/// source.
struct World {
  std::filesystem::path path;  // the path of world.sqlite
  std::string message() const;
};
/// The server certificate; shows the `CertError`'s own text and source.
struct Cert {
  CertError error;
  std::string message() const { return error.message(); }
};
/// The identity registry; the `StoreError` is the source.
struct Identities {
  std::string message() const;
};
/// The endpoint; shows the `TransportError`'s own text and source.
struct Transport {
  std::string text;  // the `TransportError`'s own text
  std::string message() const { return text; }
};
/// The mod host could not be built or frozen; the `HostError` is the source.
struct Mods {
  std::string message() const;
};
/// The engine and the script VM numbered a block differently.
struct MaterialIdMismatch {
  std::string name;
  std::uint16_t expected = 0;  // the script VM's number
  std::uint16_t assigned = 0;  // the material registry's number
  std::string message() const;
};
/// A thread could not be started; the system error is the source.
struct Thread {
  const char* what = "";  // "network runtime", "network" or "simulation"
  std::string message() const;
};
/// The owner asked the engine to stop (`Settings::stop_scripts`) while it started: the
/// scripts it was running ended, and nothing was served. No failure of the world's.
struct Stopped {
  std::string message() const;
};
}  // namespace start_error

/// Why `ServerHandle::start` failed.
struct StartError
    : orrvik_core::ErrorOf<start_error::World, start_error::Cert, start_error::Identities,
                           start_error::Transport, start_error::Mods,
                           start_error::MaterialIdMismatch, start_error::Thread,
                           start_error::Stopped> {
  using ErrorOf::ErrorOf;

  [[nodiscard]] static StartError world(std::filesystem::path path,
                                        orrvik_core::persist::WorldError source);
  /// Transparent: the certificate error's text, and its source as this one's.
  [[nodiscard]] static StartError cert(CertError error);
  [[nodiscard]] static StartError identities(orrvik_core::session::store::StoreError source);
  /// Transparent: the transport error's text, and its source as this one's.
  [[nodiscard]] static StartError transport(const transport::quic::TransportError& error);
  [[nodiscard]] static StartError mods(orrvik_core::script::host::HostError source);
  [[nodiscard]] static StartError thread(const char* what, std::error_code source);
};

}  // namespace orrvik_server::handle
