// The texts of the start failures and the wrapping of their sources.
#include "server/handle/start_error.h"

#include <fmt/format.h>

#include "net/transport/quic.h"

namespace orrvik_server::handle {

namespace start_error {

// Gives start failures their display text and pairs a failure with the error beneath it. The
// factories move a typed error into the source kept beside the reason, so the text names the step
// and the source holds the detail. Certificate and transport failures instead show the wrapped
// error's text and take over its cause, so that text does not appear twice along the chain.
std::string World::message() const {
  return fmt::format("world database at `{}`", path.string());
}

std::string Identities::message() const {
  return "could not load the identity registry";
}

std::string Mods::message() const {
  return "could not load mods";
}

std::string MaterialIdMismatch::message() const {
  return fmt::format(
      "material `{}` was assigned id {} by the engine but {} by the script VM \u2014 every block "
      "this mod places would be the wrong material",
      name, assigned, expected);
}

std::string Thread::message() const {
  return fmt::format("could not start the {} thread", what);
}

std::string Stopped::message() const {
  return "the server was asked to stop while it started; nothing was served";
}

}  // namespace start_error

StartError StartError::world(std::filesystem::path path, orrvik_core::persist::WorldError source) {
  return StartError(start_error::World{std::move(path)},
                    orrvik_core::make_source(std::move(source)));
}

StartError StartError::cert(CertError error) {
  // Copied out before the move: constructor arguments have no fixed order, so reading the cause
  // beside the move could find it already emptied.
  auto cause = error.cause;
  return StartError(start_error::Cert{std::move(error)}, std::move(cause));
}

StartError StartError::identities(orrvik_core::session::store::StoreError source) {
  return StartError(start_error::Identities{}, orrvik_core::make_source(std::move(source)));
}

StartError StartError::transport(const transport::quic::TransportError& error) {
  return StartError(start_error::Transport{error.message()}, error.cause);
}

StartError StartError::mods(orrvik_core::script::host::HostError source) {
  return StartError(start_error::Mods{}, orrvik_core::make_source(std::move(source)));
}

StartError StartError::thread(const char* what, std::error_code source) {
  // The code is kept as its message text only; its number and category are not carried along.
  return StartError(start_error::Thread{what},
                    orrvik_core::make_source(orrvik_core::TextError(source.message())));
}

}  // namespace orrvik_server::handle
