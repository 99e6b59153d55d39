// The bindable actions: the engine's own, in a fixed order, followed by those the
// server's mods declare when a world is joined.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/input/input.h"
#include "core/base/error.h"

namespace client::input {

/// The id prefix that belongs to the engine's actions.
inline constexpr std::string_view kEnginePrefix = "engine:";
/// How many actions the engine has.
inline constexpr std::size_t kEngineActionCount = 43;

/// Where an action comes from.
struct Source {
  struct Engine {
    bool operator==(const Engine&) const = default;
  };
  struct Mod {
    std::string id;  // the mod's id
    bool operator==(const Mod&) const = default;
  };
  std::variant<Engine, Mod> value;

  static Source engine() { return Source{Engine{}}; }
  static Source mod(std::string id) { return Source{Mod{std::move(id)}}; }
  bool is_mod() const { return std::holds_alternative<Mod>(value); }

  bool operator==(const Source&) const = default;
};

struct Action {
  std::string id;     // what bindings and the server know it by
  std::string label;  // shown in the settings screen
  Source source;
  std::optional<Input> default_input;  // its input while the player has not bound it

  bool operator==(const Action&) const = default;
};

namespace register_error {
/// An action of that id is in the list already (it is never replaced).
struct AlreadyRegistered {
  std::string id;
  std::string message() const;
};
/// A mod action's id starts with `kEnginePrefix`.
struct Reserved {
  std::string id;
  std::string message() const;
};
}  // namespace register_error

struct RegisterError
    : orrvik_core::ErrorOf<register_error::AlreadyRegistered, register_error::Reserved> {
  using ErrorOf::ErrorOf;
};

/// The actions of one session, engine actions first. No two share an id; no mod action's
/// id starts with "engine:".
class Actions {
 public:
  /// The engine's 43 actions in their fixed order.
  static Actions engine();

  /// Appends `action`. Errors: Reserved (a mod action named "engine:..."),
  /// AlreadyRegistered (any action of that id, engine or mod); the list is then unchanged.
  /// (`register` is a C++ keyword.)
  [[nodiscard]] std::expected<void, RegisterError> register_action(Action action);
  /// Removes every mod action, keeping the engine's in order.
  void clear_mods();

  /// The actions of one source, in list order.
  struct Group {
    const Source* source;
    std::vector<const Action*> actions;
  };
  /// Groups in the order of each source's first action. The pointers stay valid until the
  /// list changes.
  std::vector<Group> by_source() const;

  /// The first action of `id`, or null.
  const Action* find(std::string_view id) const;
  std::span<const Action> list() const { return actions_; }

 private:
  std::vector<Action> actions_;
};

}  // namespace client::input
