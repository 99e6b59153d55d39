// The request queues between serve tasks and the tick, the seed rules that keep whole
// materials whole, movement input, and the chunk request queue with its batching.
#include <algorithm>
#include <utility>

#include "core/base/log.h"
#include "server/endpoint/shared.h"
#include "server/endpoint/shared_channels.h"

namespace orrvik_server::transport::endpoint {

namespace {

constexpr std::string_view kOneCellOfWhole =
    "a mod asked to write one cell of a whole material; a whole material is written as its "
    "own shape, with `set_block` (Sub-Node Contract §7.5)";
constexpr std::string_view kPartOfWhole =
    "a mod asked to write part of a whole material; a whole material is written as its own "
    "shape, with `set_block` (Sub-Node Contract §7.5)";
constexpr std::string_view kMergeOfWhole =
    "a mod asked to merge a whole material into a block; a whole material is written as its "
    "own shape, with `set_block` (Sub-Node Contract §7.5)";

// This only logs; the caller must return false itself to drop the write.
void refuse(std::string_view warning, MaterialId material) {
  orrvik_core::log::warn(warning, {{"material", static_cast<unsigned>(material)}});
}

}  // namespace

bool Shared::queue_edit(const PlayerUuid& player, const Edit& edit) {
  return edits_.push(QueuedEdit{player, edit});
}

bool Shared::queue_punch(const PlayerUuid& player, std::uint64_t target) {
  return punches_.push(QueuedPunch{player, target});
}

bool Shared::queue_use(const PlayerUuid& player, std::optional<SubNodePos> target) {
  return uses_.push(QueuedUse{player, target});
}

bool Shared::queue_action(const PlayerUuid& player, std::string_view action, bool pressed) {
  // Names that match no registered action are turned away before they can take up queue space. The
  // caller gets false both for these and for a push the queue refuses.
  const bool registered =
      std::ranges::any_of(action_defs, [&](const auto& def) { return def.action_id == action; });
  if (!registered) return false;
  return actions_.push(QueuedAction{player, std::string(action), pressed});
}

bool Shared::queue_setting(const PlayerUuid& player, std::string_view setting,
                           std::uint32_t option) {
  return settings_.push(QueuedSetting{player, std::string(setting), option});
}

bool Shared::queue_chat(const PlayerUuid& player, std::string text) {
  return chat_.push(QueuedChat{player, std::move(text)});
}

bool Shared::queue_dialog_event(const PlayerUuid& player, std::string form,
                                orrvik_core::proto::DialogEvent event) {
  return dialog_events_.push(QueuedDialogEvent{player, std::move(form), std::move(event)});
}

bool Shared::queue_placement(PlacementRequest request) {
  return placements_.push(std::move(request));
}

std::optional<std::uint32_t> Shared::whole_shape(MaterialId material) const {
  const auto whole = whole_materials.find(material);
  if (whole == whole_materials.end()) return std::nullopt;
  return whole->second;
}

bool Shared::push_seed(std::string_view domain, Seed seed) {
  // The domain is copied into a string because the seed waits in the queue longer than the
  // caller's view may live.
  return seeds_.push(QueuedSeed{std::string(domain), std::move(seed)});
}

bool Shared::queue_seed(std::string_view domain, const Edit& edit) {
  using Block = Edit::Block;
  using Partial = Edit::Partial;
  const MaterialId material = std::visit([](const auto& e) { return e.material; }, edit.value);
  const auto whole = whole_materials.find(material);
  // The shape rules below bind whole materials only; any other edit is queued unchanged.
  if (whole == whole_materials.end()) return push_seed(domain, Seed{Seed::Write{edit}});
  const std::uint32_t shape = whole->second;
  if (const auto* block = std::get_if<Block>(&edit.value)) {
    if (shape == kFullShape) return push_seed(domain, Seed{Seed::Write{edit}});
    // A block write of a whole material that does not fill the block becomes a partial write with
    // the material's own mask. With a shape of 0x0F, the block is queued as a `Partial` of mask
    // 0x0F at the same position; queued as a block it would fill cells outside the shape.
    return push_seed(domain, Seed{Seed::Write{Edit{Partial{block->at, material, shape}}}});
  }
  if (const auto* partial = std::get_if<Partial>(&edit.value)) {
    // The mask must equal the shape exactly. For a shape of 0x0F, 0x07 is refused as too little
    // and 0x1F as too much.
    if (partial->mask != shape) {
      refuse(kPartOfWhole, material);
      return false;
    }
    return push_seed(domain, Seed{Seed::Write{edit}});
  }
  // Only edits that are neither `Block` nor `Partial` get here. They are refused for every whole
  // material, even one whose shape is the full block.
  refuse(kOneCellOfWhole, material);
  return false;
}

bool Shared::queue_merge(std::string_view domain, BlockPos at, MaterialId material,
                         std::uint32_t mask) {
  // Unlike a partial write, a merge is refused whatever its mask, even one equal to the material's
  // shape.
  if (is_whole(material)) {
    refuse(kMergeOfWhole, material);
    return false;
  }
  return push_seed(domain, Seed{Seed::Merge{material, at, mask}});
}

bool Shared::queue_input(const PlayerUuid& player, std::uint64_t number,
                         const orrvik_core::phys::Intent& intent, float yaw, float pitch) {
  std::lock_guard lock(bodies_->mutex);
  const auto it = bodies_->map.find(player);
  if (it == bodies_->map.end()) return false;
  PlayerSim& body = it->second;
  // The look is taken even from an input the queue refuses, unless it is older.
  if (number >= body.look_seq) {
    // With `look_seq` at 7, inputs 7 and 9 set the look, while 6 leaves it alone and is still
    // offered to the queue, which decides on the movement by itself.
    body.look = {yaw, pitch};
    body.look_seq = number;
  }
  return body.input.offer(number, intent);
}

// ---- Chunk requests ----

std::optional<runtime::OneshotReceiver<std::optional<Served>>> Shared::request_chunk_at(
    std::string_view domain, ChunkPos position, std::optional<std::uint8_t> summary) {
  // The two ends of one channel: `reply` travels with the request and `answer` goes to the caller,
  // who waits on it.
  auto [reply, answer] = runtime::oneshot<std::optional<Served>>();
  {
    std::lock_guard lock(channels_->chunk_mutex);
    // The check and the push share one lock, so concurrent callers cannot pass the limit together.
    // An empty result means that nothing was queued and no answer will come.
    if (channels_->chunk_requests.size() >= kChunkQueueLimit) return std::nullopt;
    channels_->chunk_requests.push_back(
        ChunkRequest{std::string(domain), std::move(reply), position, summary});
  }
  // The explicit move is needed because a structured binding is not moved implicitly on return.
  return std::move(answer);
}

std::vector<ChunkRequest> Shared::take_chunk_requests() {
  std::vector<ChunkRequest> taken;
  // Reserved before the lock is taken, so the allocation does not hold up tasks that are queueing
  // requests.
  taken.reserve(kChunkBatch);
  std::lock_guard lock(channels_->chunk_mutex);
  auto& queue = channels_->chunk_requests;
  std::deque<ChunkRequest> kept;
  std::size_t summaries = 0;
  while (!queue.empty()) {
    if (taken.size() == kChunkBatch) {
      // Once the batch is full, the rest goes behind the summaries already set aside. Those came
      // earlier in the queue, so the order of arrival is kept.
      std::ranges::move(queue, std::back_inserter(kept));
      queue.clear();
      break;
    }
    ChunkRequest request = std::move(queue.front());
    queue.pop_front();
    // Summaries past the fifth wait, so that the chunks behind them get their turn.
    if (request.summary && summaries >= kSummaryBatch) {
      // With five summaries allowed and room in the batch, a queue of seven summaries and then a
      // chunk yields five summaries and the chunk; the last two summaries stay at the front for
      // the next call.
      kept.push_back(std::move(request));
      continue;
    }
    summaries += request.summary ? 1 : 0;
    taken.push_back(std::move(request));
  }
  queue = std::move(kept);
  return taken;
}

void Shared::requeue_chunk_requests(std::vector<ChunkRequest> requests) {
  if (requests.empty()) return;
  std::lock_guard lock(channels_->chunk_mutex);
  auto& queue = channels_->chunk_requests;
  // The requests go back to the front in their given order, ahead of newer ones. The queue limit
  // is not applied here, so the queue may grow past it, and `request_chunk_at` then refuses new
  // requests until it has drained.
  queue.insert(queue.begin(), std::make_move_iterator(requests.begin()),
               std::make_move_iterator(requests.end()));
}

std::size_t Shared::queued_chunk_requests() const {
  std::lock_guard lock(channels_->chunk_mutex);
  return channels_->chunk_requests.size();
}

std::size_t Shared::chunks_in_flight_per_client() const {
  std::size_t bodies = 0;
  {
    std::lock_guard lock(bodies_->mutex);
    // Counting at least one body keeps the division below from dividing by zero while nobody has
    // joined.
    bodies = std::max<std::size_t>(bodies_->map.size(), 1);
  }
  // The budget is shared evenly but never falls below the floor. With a budget of 64 and a floor
  // of 4, 10 players get 6 each, while 32 players would get 2 and are raised to 4, so the total
  // can then exceed the budget.
  return std::max(kChunksInFlight / bodies, kChunksInFlightFloor);
}

}  // namespace orrvik_server::transport::endpoint
