// Mods' plans in `mod_plans`: one row per (mod id, plan name), the plan's compact form
// in one zstd frame. Materials inside are names, so a plan survives another load order.
#include <fmt/format.h>

#include "core/base/frame.h"
#include "core/persist/world_db.h"
#include "core/base/codec.h"

namespace orrvik_core::persist {

WorldResult<void> WorldDb::save_plan(std::string_view mod_id, std::string_view name,
                                     const plan::Plan& plan) {
  // `load_plan` refuses a box with a zero extent: refuse it rather than report it stored.
  if (plan.size[0] == 0 || plan.size[1] == 0 || plan.size[2] == 0) {
    return std::unexpected(WorldError(world_error::ModStorage{
        std::string(mod_id), std::string(name),
        fmt::format("a plan's box has a zero extent ({} x {} x {}) and could never be read back",
                    plan.size[0], plan.size[1], plan.size[2])}));
  }
  auto frame = compress_frame(proto::encode_to_vec(plan));
  if (!frame) {
    return std::unexpected(WorldError(
        world_error::ModStorage{std::string(mod_id), std::string(name), frame.error().message()}));
  }
  auto upsert = ORRVIK_TRY(
      conn_.prepare("INSERT OR REPLACE INTO mod_plans (mod_id, name, data) VALUES (?1, ?2, ?3)"));
  ORRVIK_TRY(upsert.bind_all(mod_id, name, *frame));
  ORRVIK_TRY(upsert.execute());
  return {};
}

WorldResult<std::optional<plan::Plan>> WorldDb::load_plan(std::string_view mod_id,
                                                          std::string_view name) {
  auto select =
      ORRVIK_TRY(conn_.prepare("SELECT data FROM mod_plans WHERE mod_id = ?1 AND name = ?2"));
  ORRVIK_TRY(select.bind_all(mod_id, name));
  if (!ORRVIK_TRY(select.step())) return std::nullopt;
  const auto data = ORRVIK_TRY(select.column_blob_view(0));
  // A blob that does not decompress within the bound or does not decode is no plan.
  const auto content = decompress_bounded(data, kPlanContentBound);
  if (!content) return std::nullopt;
  auto plan = proto::decode_prefix<plan::Plan>(*content);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

WorldResult<std::vector<std::string>> WorldDb::plan_names(std::string_view mod_id) {
  auto select =
      ORRVIK_TRY(conn_.prepare("SELECT name FROM mod_plans WHERE mod_id = ?1 ORDER BY name"));
  ORRVIK_TRY(select.bind_text(1, mod_id));
  std::vector<std::string> names;
  while (ORRVIK_TRY(select.step())) names.push_back(ORRVIK_TRY(select.column_text(0)));
  return names;
}

WorldResult<bool> WorldDb::delete_plan(std::string_view mod_id, std::string_view name) {
  auto remove = ORRVIK_TRY(conn_.prepare("DELETE FROM mod_plans WHERE mod_id = ?1 AND name = ?2"));
  ORRVIK_TRY(remove.bind_all(mod_id, name));
  return ORRVIK_TRY(remove.execute()) > 0;
}

}  // namespace orrvik_core::persist
