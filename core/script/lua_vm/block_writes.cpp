// `game.set_block`: a whole, masked or merged block write, queued through the world-edit
// slot for the next tick's edit phase. True means queued, not landed.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/readers.h"
#include "core/script/lua_vm/runtime_api.h"

namespace orrvik_core::script::lua_vm {
namespace {

using EditSlot = ServiceSlot<vm::WorldEdit>;

lua::Result<int> write_block(lua_State* L, const EditSlot& slot) {
  constexpr std::string_view kName = "set_block";
  lua_settop(L, 4);
  // 1. The four arguments in order: table, text, optional integer, optional table.
  ORRVIK_TRY(table_argument(L, 1, kName));
  auto block = lua::to_text(L, 2);
  if (!block) return lua::fail(argument_text(kName, 2, block.error().text));
  std::optional<std::uint32_t> occupancy;
  if (!lua_isnil(L, 3)) {
    auto given = lua::to_integer<std::uint32_t>(L, 3);
    if (!given) return lua::fail(argument_text(kName, 3, given.error().text));
    occupancy = *given;
  }
  const bool has_options = !lua_isnil(L, 4);
  if (has_options) ORRVIK_TRY(table_argument(L, 4, kName));
  // 2. Where.
  const auto [domain, pos] = ORRVIK_TRY(block_position_argument(L, 1, kName));
  // 3. A masked write needs a cell and nothing beyond the 27; checked before the slot,
  // so it fails the same way without a world.
  const bool whole = !occupancy || *occupancy == static_cast<std::uint32_t>(kOccupancyFull);
  if (!whole && (*occupancy == 0 || *occupancy > kOccupancyFull))
    return lua::fail(fmt::format(
        "set_block: occupancy {:#x} is not a 27-bit mask with a cell in it", *occupancy));
  // 4-5. The slot: poisoned raises, empty answers false.
  const auto edit = slot_handle(slot);
  if (!edit) return lua::fail(std::string(kEditQueuePoisoned));
  if (!*edit) {
    lua_pushboolean(L, 0);
    return 1;
  }
  // 6. `merge`, read with the handle in hand but the slot's lock released: a metamethod
  // on the options may call back into `game`.
  bool merge = false;
  if (has_options) {
    ORRVIK_TRY(push_field(L, 4, "merge"));
    merge = lua::to_boolean(L, -1);
    lua_pop(L, 1);
  }
  // 7-8. The write.
  bool queued = false;
  if (whole)
    queued = (*edit)->set_block(domain, pos, *block);
  else if (merge)
    queued = (*edit)->merge_partial(domain, pos, *block, *occupancy);
  else
    queued = (*edit)->set_partial(domain, pos, *block, *occupancy);
  lua_pushboolean(L, queued ? 1 : 0);
  return 1;
}

}  // namespace

lua::Result<void> block_writer(lua_State* L, int game, std::string_view, const LuaVm& vm) {
  return store_function(L, game, "set_block", [held = vm.slots().world_edit](lua_State* S) {
    return write_block(S, held);
  });
}

}  // namespace orrvik_core::script::lua_vm
