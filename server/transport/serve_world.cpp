// The serve task's in-world work: the periodic work of each tick (content slices,
// inventory, sky and domain, chunk streaming, the per-player lists), broadcasts, the
// view-distance request and the in-world requests, each turned into one operation on the
// shared state.
#include <algorithm>
#include <utility>
#include <variant>

#include "core/base/log.h"
#include "net/runtime/recv_error.h"
#include "server/transport/serve.h"

namespace orrvik_server::transport::endpoint {

namespace log = orrvik_core::log;
namespace proto = orrvik_core::proto;
namespace session = orrvik_core::session;

namespace {

/// The sky and weather messages of one player, in the order they are written.
using UnsentOf = std::optional<ServerMessage> (Shared::*)(const PlayerUuid&);
constexpr UnsentOf kUnsentWeather[] = {&Shared::unsent_sky_modifier, &Shared::unsent_precipitation,
                                       &Shared::unsent_rainbow, &Shared::unsent_cloud_map,
                                       &Shared::unsent_clouds};

/// A requested distance capped by the server's and kept within 1 to `most`.
std::uint8_t granted_distance(std::uint8_t asked, std::uint8_t server, std::uint8_t most) {
  // The request and the server's distance both cap the result, and the clamp then lifts zero to
  // one: asked 40 with a server distance of 24 and a limit of 32 gives 24, asked 255 of 255 gives
  // 32, and asked 0 gives 1.
  const std::uint8_t d = std::min(asked, server);
  return std::clamp<std::uint8_t>(d, 1, most);
}

template <class T>
void append(std::vector<ServerMessage>& out, std::vector<T> messages) {
  for (auto& m : messages) out.emplace_back(std::move(m));
}

}  // namespace

// The order matters: a change of domain or centre is settled before chunks are streamed, so
// requests are chosen around the player's present place and a new domain is announced ahead of its
// chunks. Content slices need neither an identity nor a streamer.
Outbox ServeState::tick() {
  Outbox out;
  auto& o = out.messages;
  append(o, transfers_.next_slices(shared_->content));
  const auto uuid = session_.uuid();

  if (uuid && shared_->take_inventory_dirty(*uuid)) {
    ServerMessage::Inventory inventory;
    for (const Stack& stack : shared_->inventory_of(*uuid)) {
      inventory.stacks.push_back(shared_->wire_stack(stack));
    }
    o.emplace_back(std::move(inventory));
    append(o, shared_->view_updates(*uuid));
  }

  if (uuid && streamer_) {
    if (auto place = shared_->player_place(*uuid)) {
      auto& [domain, chunk] = *place;
      // Read before the table is built: a change landing between the two shows as a new revision
      // next tick and is sent again, where the other order could miss it.
      const std::uint64_t revision = shared_->sky_revision();
      if (domain == streamer_->domain) {
        if (revision != last_sky_revision_) {
          o.push_back(shared_->sky_table_for(domain));
          last_sky_revision_ = revision;
        }
      } else {
        last_sky_revision_ = revision;
        // The positions returned are only counted for the log; DomainChanged is written in place
        // of a ForgetChunk for each. The streamer has cleared its in_flight as well, which keeps
        // it in step with the pending list emptied below.
        const std::size_t held = streamer_->switch_to(domain, chunk).size();
        // Answers still coming are of the old domain's chunks: the client must not get
        // them as chunks of the new one.
        pending_.clear();
        log::debug(
            "moved to another domain",
            {{"player", display_name()}, {"domain", domain}, {"chunks", std::to_string(held)}});
        o.emplace_back(ServerMessage::DomainChanged{domain});
        o.push_back(shared_->sky_table_for(domain));
      }
      // After a switch the centre is already this chunk, so recentre returns nothing.
      for (const ChunkPos& gone : streamer_->recentre(chunk)) {
        o.emplace_back(ServerMessage::ForgetChunk{gone});
      }
    }
  }

  if (streamer_) pump_chunks(o);

  if (uuid) {
    const PlayerUuid& p = *uuid;
    if (auto state = shared_->player_state(p)) o.push_back(std::move(*state));
    if (auto dig = shared_->dig_progress(p)) o.push_back(std::move(*dig));
    append(o, shared_->take_entity_messages(p));
    append(o, shared_->unsent_hud_values(p));
    for (const UnsentOf unsent : kUnsentWeather) {
      if (auto m = (shared_.get()->*unsent)(p)) o.push_back(std::move(*m));
    }
    for (auto& text : shared_->take_notices(p)) {
      o.emplace_back(ServerMessage::Chat{std::nullopt, std::move(text)});
    }
    append(o, particle_messages(shared_->take_particles(p)));
    for (auto& badge : shared_->take_badges(p)) o.emplace_back(ServerMessage::Badge{badge});
  }
  return out;
}

// Needs a streamer. A request stands both in pending_ and in the streamer's in_flight; its answer
// leaves the first here and the second through chunk_delivered, summarised or request_ended. After
// the player moves, in_flight may already have dropped a far position whose answer is still
// pending.
void ServeState::pump_chunks(std::vector<ServerMessage>& out) {
  stream::Streamer& streamer = *streamer_;

  // Answers, in the order of the requests; those not come yet stay.
  std::vector<PendingChunk> waiting;
  for (PendingChunk& entry : pending_) {
    auto answer = entry.answer.try_recv();
    if (!answer && answer.error() == runtime::RecvError::Empty) {
      waiting.push_back(std::move(entry));
      continue;
    }
    if (!answer || !*answer) {  // nothing to serve, or the request was dropped
      streamer.request_ended(entry.position);
      continue;
    }
    Served& served = **answer;
    // Read before the latest lag's missed broadcasts were all sent: it may lack some.
    const bool predates_lag = served.broadcasts < lag_resume_;
    // With lag_resume_ at 120, an answer that holds 118 broadcasts is too old and one that holds
    // 120 is not. An old summary is ended unwritten, and next_summaries can pick the position
    // again.
    if (entry.summary) {
      if (predates_lag) {
        streamer.request_ended(entry.position);
        continue;
      }
      out.emplace_back(ServerMessage::ChunkSummary{entry.position, std::move(served.bytes)});
      streamer.summarised(entry.position, *entry.summary);
      append(out, streamer.take_held(entry.position));
      continue;
    }
    if (served.fluid) {
      out.emplace_back(ServerMessage::ChunkFluid{entry.position, std::move(*served.fluid)});
    }
    out.emplace_back(
        ServerMessage::Chunk{entry.position, std::move(served.bytes), served.tint, served.fog});
    // Must come before delivered_stale: it puts the position in sent and clears its stale mark,
    // which the next step may set again.
    append(out, streamer.chunk_delivered(entry.position, served.dark));
    if (predates_lag && streamer.delivered_stale(entry.position)) {
      out.emplace_back(ServerMessage::ForgetChunk{entry.position});
    }
  }
  // Replaced before the requests below, which append to it.
  pending_ = std::move(waiting);

  // Full chunks, within the allowance shared by every client.
  const std::size_t allowance = shared_->chunks_in_flight_per_client();
  const std::size_t in_flight = streamer.in_flight.size();
  // in_flight counts summaries too, so they use up the allowance for full chunks: with 8 allowed
  // and 5 out, 3 remain; with 10 out the budget is 0 instead of wrapping round.
  const std::size_t budget = allowance > in_flight ? allowance - in_flight : 0;
  // Called even with a budget of 0, because the scan also sets nearest_needed, by which
  // next_summaries decides what must wait.
  for (const ChunkPos& pos : streamer.next_needed(budget)) {
    auto answer = shared_->request_chunk_at(streamer.domain, pos, std::nullopt);
    if (!answer) break;  // the simulation's queue is full: the streamer offers it again
    // Marked only once the request was accepted; a position left unmarked is offered again.
    streamer.in_flight.insert(pos);
    pending_.push_back(PendingChunk{pos, std::nullopt, std::move(*answer)});
  }

  // Summaries, at most two outstanding.
  const auto summaries = static_cast<std::size_t>(std::count_if(
      pending_.begin(), pending_.end(), [](const PendingChunk& p) { return p.summary; }));
  const std::size_t room = summaries < kSummariesInFlight ? kSummariesInFlight - summaries : 0;
  // A summary whose request is refused below is not lost: finding it reset the streamer's runs, so
  // the cursor comes round to it again.
  for (const auto& [pos, level] : streamer.next_summaries(room)) {
    auto answer = shared_->request_chunk_at(streamer.domain, pos, level);
    if (!answer) break;
    streamer.in_flight.insert(pos);
    pending_.push_back(PendingChunk{pos, level, std::move(*answer)});
  }
}

Outbox ServeState::broadcast(const Broadcast& item) {
  Outbox out;
  if (relays(item)) out.messages.push_back(item.message);
  return out;
}

// Not a mere test: an edit changes the streamer's state and may be kept there, so an item must
// pass through here once, either directly or by way of broadcast.
bool ServeState::relays(const Broadcast& item) {
  // Comes first so that an edit of another domain does not touch the streamer.
  if (item.domain && (!streamer_ || streamer_->domain != *item.domain)) return false;
  if (session_.phase() != session::Phase::InWorld) return false;
  if (const auto* edit = std::get_if<ServerMessage::BlockEdit>(&item.message.value);
      edit != nullptr && streamer_) {
    // Held while its chunk is on the way, to follow the chunk.
    return streamer_->block_edited(chunk_of(edit->edit), item.message).has_value();
  }
  return true;
}

Outbox ServeState::lagged(std::uint64_t resume) {
  Outbox out;
  if (!streamer_) return out;
  // The mark does not move back: a resume of 90 after one of 100 leaves 100.
  lag_resume_ = std::max(lag_resume_, resume);
  for (const ChunkPos& gone : streamer_->lagged()) {
    out.messages.emplace_back(ServerMessage::ForgetChunk{gone});
  }
  return out;
}

// Needs a streamer. The cap is written even when the granted distances are unchanged, so a
// repeated request is answered too.
void ServeState::resize_view(std::uint8_t horizontal, std::uint8_t vertical,
                             std::vector<ServerMessage>& out) {
  granted_view_ = granted_distance(horizontal, shared_->view_distance, kMaxGrantedView);
  granted_vertical_ =
      granted_distance(vertical, shared_->vertical_view_distance, kMaxGrantedVertical);
  for (const ChunkPos& gone : streamer_->resize(granted_view_, granted_vertical_)) {
    out.emplace_back(ServerMessage::ForgetChunk{gone});
  }
  out.emplace_back(ServerMessage::ViewDistanceCap{granted_view_, granted_vertical_});
}

// The session must hold an identity, which is read unchecked.
void ServeState::carry_out(const session::Action& action) {
  const PlayerUuid p = *session_.uuid();
  Shared& s = *shared_;
  using A = session::Action;
  // An action type without a branch compiles and does nothing, so a new one needs its branch here.
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, A::Chat>) {
          (void)s.queue_chat(p, r.text);
        } else if constexpr (std::is_same_v<R, A::Dig>) {
          s.set_dig(p, r.cell);
        } else if constexpr (std::is_same_v<R, A::SelectTool>) {
          // The view points into the action's own string and is good only while the action lives.
          s.select_tool(p, r.tool ? std::optional<std::string_view>(*r.tool) : std::nullopt);
        } else if constexpr (std::is_same_v<R, A::Place>) {
          if (!s.queue_placement(
                  PlacementRequest{p, r.at, r.face, r.material, r.shape, r.detail, r.cells})) {
            s.repeated_warnings.warn("placement queue is full; dropping a placement");
          }
        } else if constexpr (std::is_same_v<R, A::Use>) {
          if (!s.queue_use(p, r.target))
            s.repeated_warnings.warn("use queue is full; dropping a use");
        } else if constexpr (std::is_same_v<R, A::Punch>) {
          (void)s.queue_punch(p, r.entity);
        } else if constexpr (std::is_same_v<R, A::KeyAction>) {
          (void)s.queue_action(p, r.action_id, r.pressed);
        } else if constexpr (std::is_same_v<R, A::DialogEvent>) {
          (void)s.queue_dialog_event(p, r.form, r.event);
        } else if constexpr (std::is_same_v<R, A::SwapOffhand>) {
          s.swap_offhand(p, r.slot);
        } else if constexpr (std::is_same_v<R, A::SelectSlot>) {
          s.set_selected_slot(p, r.slot);
        } else if constexpr (std::is_same_v<R, A::SetSetting>) {
          (void)s.queue_setting(p, r.setting_id, r.option);
        } else if constexpr (std::is_same_v<R, A::Input>) {
          // Whether flying is allowed is asked of the shared state; the client's flag alone cannot
          // grant it.
          const bool may_fly = s.may_fly(p);
          orrvik_core::phys::Intent intent;
          intent.walk = {r.movement[0], r.movement[2]};
          intent.jump = (r.flags & proto::kInputJump) != 0;
          // Sneak wins when both bits are set.
          intent.gait = (r.flags & proto::kInputSneak) != 0    ? orrvik_core::phys::Gait::Sneak
                        : (r.flags & proto::kInputSprint) != 0 ? orrvik_core::phys::Gait::Sprint
                                                               : orrvik_core::phys::Gait::Walk;
          intent.fly = may_fly && (r.flags & proto::kInputFly) != 0;
          (void)s.queue_input(p, r.seq, intent, r.yaw, r.pitch);
        }
      },
      action.value);
}

}  // namespace orrvik_server::transport::endpoint
