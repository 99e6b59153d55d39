// A VM with one mod "m" (a block `m:stone`, material 2, and the player id `P` as a
// global) and recording fakes of the tools, inventory, particle and dialog services.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/rules/dig_access.h"
#include "core/base/uuid.h"
#include "core/inventory/inventory_access.h"
#include "core/world/particle_access.h"
#include "core/ui/host.h"
#include "registration_fixture.h"

namespace orrvik_core::script::testing {

using identity::PlayerUuid;

inline const std::string kPlayerHex(64, 'a');
// Must name the same player as the Lua global P, which SetUp builds separately as 64 times 'a';
// change both together.
inline PlayerUuid player_p() {
  return *PlayerUuid::from_hex(kPlayerHex);
}

struct RecordingTools : dig::Tools {
  std::vector<std::optional<std::string>> set;  // every tool asked for
  // The answer is fixed: a tool recorded by set_tool does not show up here.
  std::optional<std::string> tool(const PlayerUuid&) override { return "m:pick"; }
  bool set_tool(const PlayerUuid&, std::optional<std::string> t) override {
    set.push_back(std::move(t));
    return true;
  }
};

// Four operations share one `calls` list, so a test can check their order across kinds; held()
// leaves no entry.
struct RecordingInventory : inventory::Access {
  struct Call {
    std::string op;  // "give", "take", "slot", "contents"
    std::string view;
    std::optional<std::uint32_t> slot;  // the 0-based index passed on
    inventory::Stack stack;             // given stack, or the pattern taken
    std::uint32_t units = 0;            // units asked to take
  };
  std::vector<Call> calls;
  std::vector<inventory::Stack> contents_answer;
  // Answers both held() and slot(), whatever view or index is asked for.
  std::optional<inventory::Stack> held_answer;
  std::uint32_t left = 0;  // units `give` reports left over
  bool throw_on_give = false;

  std::vector<inventory::Stack> contents(const PlayerUuid&, std::string_view view) override {
    calls.push_back({"contents", std::string(view), {}, {}, 0});
    return contents_answer;
  }
  std::uint32_t give(const PlayerUuid&, std::string_view view, std::optional<std::uint32_t> slot,
                     inventory::Stack stack) override {
    // Throws before recording, so a failed give leaves no entry in `calls`.
    if (throw_on_give) throw std::runtime_error("service fault");
    calls.push_back({"give", std::string(view), slot, stack, 0});
    return left;
  }
  std::optional<inventory::Stack> held(const PlayerUuid&) override { return held_answer; }
  std::optional<inventory::Stack> slot(const PlayerUuid&, std::string_view view,
                                       std::uint32_t index) override {
    calls.push_back({"slot", std::string(view), index, {}, 0});
    return held_answer;
  }
  std::uint32_t take(const PlayerUuid&, std::string_view view, std::optional<std::uint32_t> slot,
                     const inventory::Stack& kind, std::uint32_t units) override {
    calls.push_back({"take", std::string(view), slot, kind, units});
    // Half, rounded down: 5 units asked answer 2, and 1 answers 0. The answer thus differs from
    // any nonzero amount asked.
    return units / 2;
  }
};

struct RecordingParticles : particle::Access {
  std::vector<particle::Emission> emitted;
  struct Shown {
    particle::Badge badge;
    float radius = 0;
    std::optional<PlayerUuid> player;
  };
  std::vector<Shown> shown;
  std::uint32_t emit(std::string_view domain, const particle::Burst& burst, float radius,
                     std::optional<PlayerUuid> player) override {
    // The domain arrives as a view and is copied into a string, so the record stays readable after
    // the call.
    emitted.push_back({std::string(domain), burst, radius, player});
    // Differs from the 2 of show_over, so the count seen in Lua tells which method answered.
    return 3;
  }
  std::uint32_t show_over(const particle::Badge& badge, float radius,
                          std::optional<PlayerUuid> player) override {
    shown.push_back({badge, radius, player});
    return 2;
  }
};

struct RecordingDialogs : ui::host::Access {
  std::vector<ui::host::ShowRequest> shown;
  std::vector<std::pair<std::string, std::string>> closed;
  std::vector<std::vector<std::pair<MaterialId, std::string>>> hovers;
  // When false, all three methods answer false but still record the call.
  bool connected = true;
  bool show(ui::host::ShowRequest request) override {
    shown.push_back(std::move(request));
    return connected;
  }
  bool close(std::string_view player, std::string_view form) override {
    closed.emplace_back(player, form);
    return connected;
  }
  // The player is not recorded; only the lines are.
  bool set_hover(std::string_view, std::vector<std::pair<MaterialId, std::string>> lines) override {
    hovers.push_back(std::move(lines));
    return connected;
  }
};

class PresentFixture : public RegistrationFixture {
 protected:
  void SetUp() override {
    RegistrationFixture::SetUp();
    ASSERT_TRUE(load("m", "P = string.rep('a', 64)\ngame.register_block{id = 'stone'}\n"));
  }

  // Attaches every recording fake.
  void attach() {
    // Acts on the current vm_ only; a VM made later needs its own call.
    vm_->set_tools_access(tools_);
    vm_->set_inventory_access(inventory_);
    vm_->set_particle_access(particles_);
    vm_->set_dialog_access(dialogs_);
  }

  // Every result of `call` in mod m, as text joined by blanks; an error as `run` gives it.
  std::string all(const std::string& call) {
    // The call stands last in the argument list, so all its results are passed on. table.pack
    // counts them in t.n, nils included, and tostring makes each one joinable: results nil and 5
    // become "nil 5".
    return run("m",
               "(function(...) local t = table.pack(...) for i = 1, t.n do t[i] = "
               "tostring(t[i]) end return table.concat(t, ' ') end)(" +
                   call + ")");
  }

  // The fixture keeps its own share of each fake, so the records can be read whatever the VM does
  // with its share. GoogleTest builds a new fixture for each test, so they start empty.
  std::shared_ptr<RecordingTools> tools_ = std::make_shared<RecordingTools>();
  std::shared_ptr<RecordingInventory> inventory_ = std::make_shared<RecordingInventory>();
  std::shared_ptr<RecordingParticles> particles_ = std::make_shared<RecordingParticles>();
  std::shared_ptr<RecordingDialogs> dialogs_ = std::make_shared<RecordingDialogs>();
};

}  // namespace orrvik_core::script::testing
