// What the digging and placing phases share: standing, reach, reasons and landed writes.
#include "server/tick/player_edits.h"

#include <bit>
#include <mutex>

#include "server/fluid/ponds.h"
#include "server/endpoint/fatal.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::tick {

namespace ep = transport::endpoint;
using orrvik_core::proto::Edit;

// Every field is copied while the bodies' lock is held, so the result outlives the lock, but it is
// a snapshot: a later body step does not change it.
std::optional<Standing> standing_of(ep::Shared& shared, const PlayerUuid& player) {
  ep::Bodies& bodies = *shared.bodies();
  std::lock_guard lock(bodies.mutex);
  const auto it = bodies.map.find(player);
  if (it == bodies.map.end()) return std::nullopt;
  const ep::PlayerSim& body = it->second;
  // The eye height is added without carrying into the chunk, so the eye's y may pass the chunk's
  // top; eye_cells still gets the right sum.
  return Standing{body.domain,
                  body.chunk,
                  {body.position[0], body.position[1] + ep::kEyeHeight, body.position[2]}};
}

std::array<double, 3> eye_cells(const Standing& standing) {
  const std::array<std::int32_t, 3> chunk = {standing.chunk.x, standing.chunk.y, standing.chunk.z};
  std::array<double, 3> eye{};
  for (std::size_t a = 0; a < 3; ++a) {
    // Both parts become doubles before the sum, so a far chunk neither overflows an integer nor
    // costs the eye its fraction.
    eye[a] = static_cast<double>(chunk[a]) * orrvik_core::kChunkCells +
             static_cast<double>(standing.eye[a]);
  }
  return eye;
}

bool within_reach(const Standing& standing, const orrvik_core::SubNodePos& cell) {
  const auto eye = eye_cells(standing);
  const std::array<std::int32_t, 3> c = {cell.x, cell.y, cell.z};
  double squared = 0;
  for (std::size_t a = 0; a < 3; ++a) {
    // The half cell aims at the centre: with the eye at x 10.0, cell 28 gives 28.5 - 10.0 = 18.5,
    // whose square, 342.25, is still in reach if the other axes add nothing.
    const double d = static_cast<double>(c[a]) + 0.5 - eye[a];
    squared += d * d;
  }
  // A non-finite eye is never within reach.
  return squared <= kReachSquared;
}

std::uint32_t edit_cells(const Edit& edit) {
  if (std::holds_alternative<Edit::SubNode>(edit.value)) return 1;
  if (std::holds_alternative<Edit::Block>(edit.value)) return orrvik_core::kCellsPerBlock;
  // Bits outside the block's cells are masked off before counting, so they cannot raise the
  // result; a mask of 0b1011 gives 3.
  return static_cast<std::uint32_t>(
      std::popcount(std::get<Edit::Partial>(edit.value).mask & orrvik_core::kAllCells));
}

void tell_reason(ep::Shared& shared, const PlayerUuid& player,
                 const std::optional<std::string>& reason,
                 std::optional<std::string_view> fallback) {
  if (reason) {
    if (!reason->empty()) shared.tell(player, *reason);
    return;
  }
  if (fallback) shared.tell(player, std::string(*fallback));
}

void note_landed(Context& context, Working& working, std::string_view domain, const Edit& edit) {
  const BlockPos block = edit_block(edit);
  // A dig's bites land in one block one after another: waking the same block again
  // changes nothing.
  const bool woken = !working.edited_blocks.empty() &&
                     working.edited_blocks.back().second == block &&
                     working.edited_blocks.back().first == domain;
  // Appended only after the comparison, which would otherwise match this very entry, and before
  // the return, so repeated edits are recorded too. Only the latest entry is compared: blocks A,
  // B, A wake three times.
  working.edited_blocks.emplace_back(std::string(domain), block);
  if (woken) return;
  auto ponds = context.ponds->write();
  if (!ponds) sim::fatal("fluid lock");
  (*ponds)->of(domain).solver.touch(block);
}

void send_edit(ep::Shared& shared, std::string_view domain, const Edit& edit,
               const PlayerUuid& player) {
  // The domain only picks the receivers; the message is built from the edit and its maker alone.
  shared.broadcast_in(domain, orrvik_core::proto::ServerMessage(
                                  orrvik_core::proto::ServerMessage::BlockEdit{edit, player}));
}

}  // namespace orrvik_server::tick
