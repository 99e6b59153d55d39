// The accept loop's door: how many connections the server holds at once, and how many
// from one address are still signing in. An attempt over either cap is refused before its
// handshake; a connection leaves the per-address count once its client has signed in.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orrvik_server::transport::endpoint {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  /// A place held by one connection until it is dropped.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class ConnectionGate;
    Pass(std::shared_ptr<ConnectionGate> gate, std::string remote)
        : gate_(std::move(gate)), remote_(std::move(remote)) {}
    std::shared_ptr<ConnectionGate> gate_;  // none: moved from
    std::string remote_;                    // "address:port"
  };

  /// `max_connections` held at once; `per_address` of them from one address signing in.
  static std::shared_ptr<ConnectionGate> make(std::size_t max_connections,
                                              std::size_t per_address);

  /// A place for the connection from `remote` ("address:port"), or the refusal's reason
  /// when the server or the address is full.
  [[nodiscard]] std::optional<Pass> enter(const std::string& remote, std::string* refusal);
  /// The client at `remote` has signed in: it no longer counts against its address.
  void signed_in(const std::string& remote);

  /// Connections held now, and those from `address` still signing in (for tests).
  std::size_t held() const;
  std::size_t signing_in(std::string_view address) const;

  /// The address part of "address:port" ("[::1]" for "[::1]:47811").
  static std::string_view address_of(std::string_view remote);

 private:
  ConnectionGate(std::size_t max_connections, std::size_t per_address)
      : max_connections_(max_connections), per_address_(per_address) {}
  void leave(const std::string& remote);

  const std::size_t max_connections_;
  const std::size_t per_address_;
  mutable std::mutex mutex_;                                  // guards the fields below
  std::size_t held_ = 0;                                      // connections holding a pass
  std::map<std::string, std::size_t, std::less<>> signing_;   // address → those signing in
  std::map<std::string, std::string, std::less<>> unsigned_;  // remote → its address, until signed in
};

}  // namespace orrvik_server::transport::endpoint
