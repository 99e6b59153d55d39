// Chunk serving: the call that drains the request queue, the one-chunk answer and the
// light broadcast.
#include "server/tick/serving.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/base/coord_text.h"
#include "core/base/log.h"
#include "core/fluid/codec.h"
#include "core/light/codec.h"
#include "server/endpoint/fatal.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::handle {

namespace log = orrvik_core::log;
using orrvik_core::fluid::layer::FluidLayer;
using sim::Duration;

namespace {

// Answers queued chunk and summary requests during a tick while holding each call near a time
// budget. `serving_lap` calls `serve_chunk_requests`, which first adopts finished pool results in
// sequence order and then walks the queue: stored data is answered directly, missing data is
// parked for a worker, and without a pool or after a read error the tick does the work itself.
// Whole chunks end in `serve_one_chunk`. `Parked` carries waiting requests and unadopted results
// between ticks, and `ServeStats` gathers the times that feed both the budget check and the phase
// report.
constexpr log::Target kServingTarget{"orrvik_server::handle"};

// Reads the injected clock rather than the system one, so a replaced `now` governs the budget and
// the statistics alike.
Duration serving_since(Serving& serving, sim::Clock::time_point start) {
  return Duration::from_chrono(serving.now() - start);
}

void add_to(Duration& total, Duration more) { total = sim::add_durations(total, more); }

// `error` is appended directly to `what`, so callers end `what` with its own separator.
void debug_failure(std::string_view what, const std::string& error, const ChunkPos& pos) {
  log::write(log::Level::Debug, kServingTarget, std::string(what) + error,
             {{"pos", orrvik_core::coord_field(pos)}});
}

// Makes the chunk's stored fluid resident in the domain's fluid state unless it already
// is; a failed read is logged and nothing is handed over.
void hold_fluid(Serving& serving, fluid::Fluidics& fluidics, std::string_view domain,
                const ChunkPos& pos) {
  // Residency is the guard against loading twice. A failed read leaves the chunk out of
  // `resident`, so a later call tries again; a successful read that finds nothing stored hands
  // over an empty layer and does make it resident.
  if (fluidics.resident.contains(pos)) return;
  auto stored = serving.world.load_fluid(domain, pos);
  if (!stored) {
    debug_failure("could not load a chunk's fluid: ", stored.error().message(), pos);
    return;
  }
  fluidics.chunk_loaded(pos, stored->value_or(FluidLayer{}), serving.world.find_space(domain));
}

// True when the chunk is one whole material other than air that the domain's light rules
// say neither emits nor lets light through.
bool is_dark(const orrvik_core::Chunk& chunk, const light::Lighting& lighting) {
  // Looks for a single palette entry still in use. Entries with count 0 are skipped, so a palette
  // of air with count 0 and one opaque material can still be dark, while a second entry in use
  // ends the search with false.
  const orrvik_core::BlockContent* only = nullptr;
  for (const orrvik_core::PaletteEntry& entry : chunk.palette()) {
    if (entry.count == 0) continue;
    if (only != nullptr) return false;
    only = &entry.content;
  }
  if (only == nullptr) return false;
  const auto* full = std::get_if<orrvik_core::block::Full>(&only->kind);
  if (full == nullptr || full->material == orrvik_core::material::kAir) return false;
  return lighting.emission_of(full->material) == 0 && !lighting.see_through_of(full->material);
}

// A summary's answer: its bytes, no fluid or fog, not dark, grey, made after `broadcasts`.
ep::Served summary_answer(std::vector<std::uint8_t> bytes, std::uint64_t broadcasts) {
  ep::Served served;
  served.bytes = std::move(bytes);
  served.broadcasts = broadcasts;
  return served;
}

// The pool's result or a generation on the tick, as a tint and fog pair.
using Computed = std::optional<std::pair<world::Tint, std::optional<orrvik_core::proto::ChunkFog>>>;

// Answers one summary request: `answer` gives the bytes or a world error (logged at DEBUG,
// answered none).
template <class Answer>
void answer_summary(Serving& serving, ep::ChunkRequest& request, sim::ServeStats& stats,
                    Answer answer) {
  // Needs `request.summary` to be set, since the failure log dereferences it. A failure still
  // counts as a summary and still sends a reply, an empty one, so the requester is not left
  // waiting and the budget average includes the attempt.
  const auto start = serving.now();
  std::optional<ep::Served> served;
  // Read before the world is: every edit broadcast so far is in what follows.
  const std::uint64_t broadcasts = serving.shared.broadcasts_sent();
  auto bytes = answer();
  if (bytes) {
    served = summary_answer(std::move(*bytes), broadcasts);
  } else {
    log::write(log::Level::Debug, kServingTarget,
               "could not summarise: " + bytes.error().message(),
               {{"pos", orrvik_core::coord_field(request.position)},
                {"level", static_cast<unsigned>(*request.summary)}});
  }
  add_to(stats.gen, serving_since(serving, start));
  stats.summaries += 1;
  request.reply.send(std::move(served));
}

// Whether one more answer would reach the budget in the call begun at `began`.
bool over_budget(Serving& serving, sim::Clock::time_point began, const sim::ServeStats& stats) {
  // Only gen and light time enter the average per answer, and chunks and summaries weigh the same.
  // Requests handed to workers are not counted as answers.
  return serving_budget_spent(serving_since(serving, began), sim::add_durations(stats.gen, stats.light),
                              stats.chunks + stats.summaries);
}

void put_back(Serving& serving, std::vector<ep::ChunkRequest>& batch, std::size_t from,
              sim::ServeStats& stats) {
  // Moves the requests from index `from` to the end out of `batch`, keeping their order. The
  // caller has to leave its loop afterwards, because those elements are moved-from.
  std::vector<ep::ChunkRequest> rest(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(from)),
                                     std::make_move_iterator(batch.end()));
  stats.deferred = rest.size();
  serving.shared.requeue_chunk_requests(std::move(rest));
}

// Adopts one finished result: the mods it faulted, the waiting requests answered.
void adopt_result(Serving& serving, worldgen::Pool* pool, Parked& parked, worldgen::Done done,
                  sim::ServeStats& stats) {
  // A mod that faulted in a worker is reported to the main source and to the pool, so both learn
  // of it. This happens even when no request waits for the result.
  for (const std::string& mod_id : done.faulted) {
    serving.source.fault(mod_id);
    if (pool != nullptr) pool->fault(std::span<const std::string>(&mod_id, 1));
  }
  std::vector<ep::ChunkRequest> waiting;
  // The waiting list is taken out and its key erased before any answer is made, so a later request
  // for the same chunk starts a new list. With no list found, `waiting` stays empty and the chunk
  // is not adopted.
  if (auto found = parked.requests.find({done.domain, done.pos}); found != parked.requests.end()) {
    waiting = std::move(found->second);
    parked.requests.erase(found);
  }
  stats.back += 1;
  // The chunk itself is adopted only if somebody asked for the whole chunk; when only summaries
  // wait, `done.summaries` is enough. Adoption comes before the answers because `serve_one_chunk`
  // fetches the chunk from the world again.
  const bool chunk_wanted = std::ranges::any_of(
      waiting, [](const ep::ChunkRequest& r) { return !r.summary.has_value(); });
  if (chunk_wanted) {
    const auto start = serving.now();
    auto adopted = serving.world.adopt_generated(done.domain, done.pos, std::move(done.chunk),
                                                 std::move(done.fluid));
    if (!adopted) debug_failure("could not adopt a generated chunk: ", adopted.error().message(), done.pos);
    add_to(stats.gen, serving_since(serving, start));
  }
  for (ep::ChunkRequest& request : waiting) {
    if (request.summary) {
      answer_summary(serving, request, stats, [&] {
        return serving.world.adopt_summaries(done.domain, *request.summary, done.pos, done.summaries);
      });
    } else {
      // Tint and fog are copied into the pair, not moved, since several requests may be waiting
      // for this one result.
      serve_one_chunk(serving, std::move(request), std::pair{done.tint, done.fog}, stats);
    }
  }
}

}  // namespace

bool serving_budget_spent(Duration elapsed, Duration spent, std::uint64_t answered) {
  // Also keeps the division below from dividing by zero, and lets every call make at least one
  // answer however late it is. Example: 4 answers that took 20 ms average 5 ms; at 24 ms elapsed
  // the forecast is 29 ms and serving goes on, at 25 ms it is 30 ms and serving stops.
  if (answered == 0) return false;
  const auto per_answer = spent.to_chrono() / answered;
  return elapsed.to_chrono() + per_answer >= kServingBudget;
}

sim::ServeStats serve_chunk_requests(Serving& serving, worldgen::Pool* pool, Parked& parked) {
  const auto began = serving.now();
  sim::ServeStats stats;

  if (pool != nullptr && !pool->any_running()) {
    // Every worker stopped: what waited for them is generated on the tick from now on.
    std::vector<ep::ChunkRequest> orphans;
    // The requests are collected and the map cleared before requeueing, so none is both parked and
    // queued. Setting `pool` to null then sends the loops below down their path without workers;
    // it changes only this function's copy of the pointer.
    for (auto& [key, requests] : parked.requests)
      for (ep::ChunkRequest& request : requests) orphans.push_back(std::move(request));
    parked.requests.clear();
    if (!orphans.empty()) serving.shared.requeue_chunk_requests(std::move(orphans));
    pool = nullptr;
  }
  if (pool != nullptr) {
    if (serving.has_vm) {
      const std::vector<std::string> faulted = serving.source.faulted();
      if (!faulted.empty()) pool->fault(faulted);
    }
    // Keyed by sequence number, so results left over from an earlier tick and new ones are adopted
    // in one common order.
    for (worldgen::Done& done : pool->finished()) parked.finished.emplace(done.seq, std::move(done));
  }

  // The budget is checked between results, not between the requests waiting for one result, so a
  // result with many waiters is answered in full.
  while (!parked.finished.empty()) {
    if (over_budget(serving, began, stats)) break;
    auto next = parked.finished.begin();
    worldgen::Done done = std::move(next->second);
    parked.finished.erase(next);
    adopt_result(serving, pool, parked, std::move(done), stats);
  }

  std::vector<ep::ChunkRequest> batch = serving.shared.take_chunk_requests();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (over_budget(serving, began, stats)) {
      put_back(serving, batch, i, stats);
      break;
    }
    ep::ChunkRequest& request = batch[i];
    if (pool != nullptr) {
      // Stored answers first; a database error leaves the request to the tick.
      const auto start = serving.now();
      // Stays false when the read fails, which is how a database error skips the pool and falls
      // through to the tick's own path below.
      bool missing = false;
      if (request.summary) {
        const std::uint64_t broadcasts_before = serving.shared.broadcasts_sent();
        auto stored =
            serving.world.summary_stored(request.domain, *request.summary, request.position);
        add_to(stats.gen, serving_since(serving, start));
        if (stored && stored->has_value()) {
          stats.summaries += 1;
          request.reply.send(summary_answer(std::move(**stored), broadcasts_before));
          continue;
        }
        // Reached only when nothing was sent, so a successful read here means that no summary is
        // stored.
        missing = stored.has_value();
      } else {
        auto loaded = serving.world.load_stored(request.domain, request.position);
        add_to(stats.gen, serving_since(serving, start));
        // When the chunk was found, `missing` is false and the request falls through to
        // `serve_one_chunk`.
        missing = loaded.has_value() && !*loaded;
      }
      if (missing) {
        const std::uint64_t seed = serving.world.seed();
        // A chunk already being generated is not submitted twice; the request joins the others
        // under the same key. `submit` runs only when `is_generating` is false.
        if (pool->is_generating(request.domain, request.position) ||
            pool->submit(request.domain, request.position, seed)) {
          parked.requests[{request.domain, request.position}].push_back(std::move(request));
          stats.to_workers += 1;
          continue;
        }
        // The pool did not take the job. This request has not been moved yet, so it goes back
        // together with everything after it, and the call ends here instead of generating on the
        // tick.
        put_back(serving, batch, i, stats);
        break;
      }
    }
    if (request.summary) {
      answer_summary(serving, request, stats, [&] {
        return serving.world.summary(request.domain, *request.summary, request.position,
                                     serving.source);
      });
    } else {
      serve_one_chunk(serving, std::move(request), std::nullopt, stats);
    }
  }

  // Counts work still open after this call: requests parked for a worker plus results held back by
  // the budget. Requests put back in the queue are in `deferred` instead.
  for (const auto& [key, requests] : parked.requests) stats.waiting += requests.size();
  stats.waiting += parked.finished.size();
  return stats;
}

void serve_one_chunk(Serving& serving, ep::ChunkRequest request, Computed computed,
                     sim::ServeStats& stats) {
  const std::string& domain = request.domain;
  const ChunkPos pos = request.position;

  // The chunk, whether it is dark, and its blob. Every edit broadcast so far is in it;
  // the light broadcast below comes after.
  const auto gen_start = serving.now();
  // Has to be read before the chunk is fetched. Read afterwards, the number could cover an edit
  // that the fetched chunk does not contain.
  const std::uint64_t broadcasts = serving.shared.broadcasts_sent();
  auto resident = serving.world.chunk(domain, pos, serving.source);
  if (!resident) {
    debug_failure("could not load chunk: ", resident.error().message(), pos);
    add_to(stats.gen, serving_since(serving, gen_start));
    stats.chunks += 1;
    request.reply.send(std::nullopt);
    return;
  }
  const orrvik_core::Chunk chunk = **resident;
  bool dark = false;
  {
    auto lights = serving.lights->read();
    if (!lights) sim::fatal("lighting lock");
    // `find` may give null for a domain without lighting, and `dark` then stays false. The read
    // guard ends with this block, before the write lock on the same lights is requested below.
    if (const light::Lighting* lighting = (*lights)->find(domain)) dark = is_dark(chunk, *lighting);
  }
  auto blob = serving.world.db().encode(domain, pos, chunk);
  add_to(stats.gen, serving_since(serving, gen_start));
  stats.chunks += 1;
  // A chunk that cannot be encoded gets an empty reply before any fluid or light work, so nothing
  // is broadcast for it.
  if (!blob) {
    request.reply.send(std::nullopt);
    return;
  }

  // Fluid and light resident, relit, and the light broadcast before the answer.
  const auto light_start = serving.now();
  {
    auto wait = serving.now();
    auto ponds = serving.ponds->write();
    add_to(stats.locks, serving_since(serving, wait));
    if (!ponds) sim::fatal("fluid lock");
    const auto load_start = serving.now();
    // Fluid comes first because relighting below takes glow from it.
    hold_fluid(serving, (*ponds)->of(domain), domain, pos);
    add_to(stats.fluid_load, serving_since(serving, load_start));
  }
  {
    auto wait = serving.now();
    // Lights are locked before ponds, the same order `unload_phase` uses; keep it wherever both
    // are held, since opposite orders can deadlock.
    auto lights = serving.lights->write();
    if (!lights) sim::fatal("lighting lock");
    auto ponds = serving.ponds->read();
    add_to(stats.locks, serving_since(serving, wait));
    if (!ponds) sim::fatal("fluid lock");

    const auto relight_start = serving.now();
    light::Lighting& lighting = (*lights)->of(domain);
    light::Touched changed;
    // A chunk already lit is not relit, but its layer is still sent again. Otherwise `changed` is
    // whatever the relight reports, which is what gets broadcast.
    if (lighting.layers.contains(pos)) {
      changed.insert(pos);
    } else {
      serving.control->chunks_lit.fetch_add(1, std::memory_order_relaxed);
      const std::uint64_t solid_before = lighting.solid_chunks;
      const fluid::Fluidics* fluidics = (*ponds)->find(domain);
      const light::Dry dry;
      // The cast gives both branches the type `const light::Glowing&`, so the reference binds to
      // the existing object without a copy. `dry` stands in when the domain has no fluid state and
      // must outlive the relight call.
      const light::Glowing& glowing =
          fluidics != nullptr ? static_cast<const light::Glowing&>(*fluidics) : dry;
      changed = lighting.chunk_loaded_with_fluid(domain, serving.world, pos, glowing);
      // Adds only the growth caused by this relight: a count going from 40 to 41 adds 1.
      stats.dark += lighting.solid_chunks - solid_before;
    }
    add_to(stats.relight, serving_since(serving, relight_start));
    const auto broadcast_start = serving.now();
    broadcast_light(serving.shared, domain, lighting, changed);
    add_to(stats.broadcast, serving_since(serving, broadcast_start));
  }
  std::vector<std::uint8_t> fluid_payload;
  {
    auto wait = serving.now();
    auto ponds = serving.ponds->write();
    add_to(stats.locks, serving_since(serving, wait));
    if (!ponds) sim::fatal("fluid lock");
    fluid::Fluidics& fluidics = (*ponds)->of(domain);
    const auto load_start = serving.now();
    // The fluid lock was released in between, so residency is checked again. This returns at once
    // if the chunk is still resident and retries the read if the first one failed.
    hold_fluid(serving, fluidics, domain, pos);
    add_to(stats.fluid_load, serving_since(serving, load_start));
    const auto layer = fluidics.layers.find(pos);
    fluid_payload = orrvik_core::fluid::codec::encode(layer == fluidics.layers.end() ? FluidLayer{}
                                                                                     : layer->second);
  }
  // Spans everything since `light_start`, so the lock waits, fluid loads, relight and broadcast
  // recorded above are already inside it and must not be added to it.
  add_to(stats.light, serving_since(serving, light_start));

  // Tint and fog: the worker's, else the main VM's (grey and none on failure).
  const auto ask_start = serving.now();
  // A pool result brings its own pair; an empty `computed` means the chunk was resident, stored or
  // generated on the tick.
  if (!computed) {
    const std::uint64_t seed = serving.world.seed();
    computed.emplace(serving.source.tint(domain, pos, seed), serving.source.fog(domain, pos, seed));
  }
  add_to(stats.gen, serving_since(serving, ask_start));

  request.reply.send(ep::Served{.bytes = std::move(*blob),
                                .fluid = std::move(fluid_payload),
                                .fog = computed->second,
                                .dark = dark,
                                .tint = computed->first,
                                .broadcasts = broadcasts});
}

sim::ServeStats serving_lap(Serving& serving, worldgen::Pool* pool, Parked& parked,
                            worldgen::Lag& lag, std::uint64_t tick, sim::Phases& phases) {
  sim::ServeStats stats = serve_chunk_requests(serving, pool, parked);
  serving.control->generated_back.fetch_add(stats.back, std::memory_order_relaxed);
  constexpr std::string_view kPhase = "serving";
  phases.add_part(kPhase, "gen", stats.gen, false);
  phases.add_part(kPhase, "relight", stats.relight, false);
  phases.add_part(kPhase, "broadcast", stats.broadcast, false);
  phases.add_part(kPhase, "locks", stats.locks, false);
  phases.add_part(kPhase, "fluid load", stats.fluid_load, false);

  if (pool != nullptr && tick % 20 == 0) {
    // Queued and parked requests both count as waiting here, while finished results not yet
    // adopted do not, unlike `stats.waiting`.
    std::uint64_t waiting = serving.shared.queued_chunk_requests();
    for (const auto& [key, requests] : parked.requests) waiting += requests.size();
    const auto now = serving.now();
    if (auto report = lag.look(now, pool->busy(now), pool->workers(), waiting)) {
      double ms_per_chunk = 0;
      // Mean of the pool's durations, turned from microseconds to milliseconds: 4000, 5000 and
      // 6000 sum to 15000, divided by 3 and by 1000 gives "5.0". An empty list reports 0.0 instead
      // of dividing by zero.
      if (!pool->durations().empty()) {
        std::uint64_t total = 0;
        for (std::uint64_t micros : pool->durations()) total += micros;
        ms_per_chunk = static_cast<double>(total) /
                       static_cast<double>(pool->durations().size()) / 1000.0;
      }
      const std::string ms = fmt::format("{:.1f}", ms_per_chunk);
      const auto behind =
          std::chrono::duration_cast<std::chrono::seconds>(report->behind).count();
      log::warn(kServingTarget,
                fmt::format("generation behind: {} chunks waiting, {} in flight, {} ms/chunk — {} "
                            "workers generating {}% of the time for {} s",
                            waiting, pool->in_flight(), ms, pool->workers(), report->busy_percent,
                            behind),
                {{"waiting", waiting},
                 {"in_flight", static_cast<std::uint64_t>(pool->in_flight())},
                 {"ms_per_chunk", ms},
                 {"workers", static_cast<std::uint64_t>(pool->workers())},
                 {"busy_percent", report->busy_percent},
                 {"behind_seconds", static_cast<std::int64_t>(behind)}});
    }
  }
  // Closes the lap after the lag report, so the time spent on the report belongs to "serving" too.
  phases.lap(kPhase, serving.now());
  return stats;
}

void broadcast_light(ep::Shared& shared, std::string_view domain, const light::Lighting& lighting,
                     const light::Touched& chunks) {
  // Reads `lighting` without taking a lock itself; `serve_one_chunk` calls it while holding the
  // lights write lock. A touched position may have no layer, hence the lookup before encoding.
  for (const ChunkPos& pos : chunks) {
    const auto layer = lighting.layers.find(pos);
    if (layer == lighting.layers.end()) continue;
    shared.broadcast_in(domain, orrvik_core::proto::ServerMessage::ChunkLight{
                                    pos, orrvik_core::light::codec::encode(layer->second)});
  }
}

}  // namespace orrvik_server::handle
