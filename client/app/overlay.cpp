// The session measuring itself: the per-second frame statistics, the debug overlay's
// sixteen lines, the frame log (one CSV line a frame), the physics trace file and the debug
// row of every material.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "client/app/app.h"
#include "client/app/buffered_file.h"
#include "client/render/renderer.h"

namespace client::app {

namespace {

/// A full turn in radians, as single-precision arithmetic gives it.
constexpr float kTurnRadians = 6.2831855f;
/// Chunks the distant horizon reaches at most.
constexpr std::uint32_t kMaxHorizonChunks = 32;

constexpr std::string_view kFrameLogHeader =
    "frame,elapsed_ms,dt_ms,presented,net_ms,remesh_ms,advance_ms,acquire_ms,world_ms,hud_ms,"
    "present_ms,fps,chunks_held,meshed,drawn,queued,buffers_created,buffers_reused,tick,"
    "confirmed,lead,worst_correction,vertical_pct,worst_divergence,footing_changes,unloaded,"
    "terrain_conflicts,body_x,body_y,body_z,vel_x,vel_y,vel_z,on_ground,step_lag,camera_y\n";

/// The compass words, clockwise from +z.
constexpr std::array<std::string_view, 8> kCompassWords = {
    "north", "north-east", "east", "south-east", "south", "south-west", "west", "north-west"};
constexpr std::array<std::string_view, 3> kLightingNames = {"1 simple", "2 classic", "3 beautiful"};
constexpr std::array<std::string_view, 4> kShadowNames = {"off", "low", "medium", "high"};

/// One hint: what it does, and the actions whose keys do it (alternates joined by "/").
struct Hint {
  std::string_view what;
  std::array<std::string_view, 2> actions;  // an empty id is no action
  bool key_first = true;                    // "K shadows" rather than "R: tool"
  std::string_view join = "/";
  std::string_view after_keys = "";
};

/// The input as a hint names it: letters and digits bare, other keys and buttons by text.
std::string hint_name(const input::Input& input) {
  std::string text = input.text();
  constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
      {"BracketLeft", "["}, {"BracketRight", "]"}, {"Backslash", "\\"}};
  for (const auto& [name, mark] : kMarks) {
    if (text == name) return std::string(mark);
  }
  for (std::string_view prefix : {"Key", "Digit"}) {
    if (text.size() == prefix.size() + 1 && text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return text;
}

/// The hints of `hints` whose actions have an input in force, each with those inputs'
/// names, joined by " · ". A rebound action shows its own key; an unbound one is left out.
std::string key_hints(const input::Bindings& bindings, const input::Actions& actions,
                      std::span<const Hint> hints) {
  std::string line;
  for (const Hint& hint : hints) {
    std::vector<std::string> names;
    for (std::string_view id : hint.actions) {
      if (id.empty()) continue;
      if (const auto bound = bindings.get(actions, id)) names.push_back(hint_name(*bound));
    }
    if (names.empty()) continue;
    if (!line.empty()) line += " \u00b7 ";
    const std::string keys = fmt::format("{}{}", fmt::join(names, hint.join), hint.after_keys);
    line += hint.key_first ? fmt::format("{} {}", keys, hint.what)
                           : fmt::format("{}: {}", keys, hint.what);
  }
  return line;
}

/// A share of 0 to 1 as a whole percentage: rounded half up, 0 below zero (and for NaN),
/// the u32 maximum above its range.
std::uint32_t whole_percent(float share) {
  const float v = share * 100.0f + 0.5f;
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

/// A byte count in KiB below a MiB, else in MiB with one decimal.
std::string vram_size(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1'048'576;
  if (bytes < kMiB) return fmt::format("{:.0f} KiB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
}

/// The compass word of a yaw: eighths of a turn, rounded.
std::string_view compass(float yaw) {
  const float eighths = std::floor(yaw / kTurnRadians * 8.0f + 0.5f);
  if (!std::isfinite(eighths)) return kCompassWords[0];
  const auto index = static_cast<std::int64_t>(std::fmod(eighths, 8.0f));
  return kCompassWords[static_cast<std::size_t>((index % 8 + 8) % 8)];
}

/// The camera's position in blocks on one axis, in double precision.
double camera_blocks(std::int32_t chunk, float offset) {
  return 16.0 * static_cast<double>(chunk) + static_cast<double>(offset);
}

/// Chunks waiting in the store's dirty sets: chunks to mesh again (edited or not, each
/// once) and summaries whose horizon mesh is stale.
std::size_t queued_chunks(const world::ChunkStore& chunks) {
  std::size_t count = chunks.dirty().size() + chunks.stale().size();
  for (const auto& pos : chunks.edited()) count += chunks.dirty().contains(pos) ? 0 : 1;
  return count;
}

/// The local cell in front of the face the view ray entered through.
std::array<std::int32_t, 3> cell_in_front(const Hit& hit) {
  return {hit.cell[0] + hit.normal[0], hit.cell[1] + hit.normal[1], hit.cell[2] + hit.normal[2]};
}

}  // namespace

std::string App::material_name(std::uint16_t id) const {
  const auto found = material_names.find(id);
  if (found != material_names.end()) return found->second;
  return fmt::format("#{}", id);
}

void App::gather_second_stats(float dt) {
  Second& current = second_stats.current;
  const float ms = 1000.0f * dt;
  if (ms > current.worst_frame) {
    current.worst_frame = ms;
    current.worst_frame_timings = last_timings;
  }
  current.clock += dt;
  if (current.clock >= 1.0f) {
    // No carry-over: the next second starts from zero.
    second_stats.last = current;
    current = Second{};
  }
}

bool App::log_frames_to(const std::string& path) {
  auto out = open_buffered(path);
  if (!out) return false;
  out->write(kFrameLogHeader.data(), static_cast<std::streamsize>(kFrameLogHeader.size()));
  FrameLog log;
  log.out = std::move(out);
  log.opened = now_();
  frame_log = std::move(log);  // the old log is flushed and closed as it goes
  return true;
}

bool App::trace_physics_to(const std::string& path) {
  auto out = open_buffered(path);
  if (!out) return false;
  physics_trace = std::move(out);
  return true;
}

void App::log_frame(const Timings& timings, bool presented) {
  if (presented) {
    frames_presented += 1;
    second_stats.current.presented += 1;
  }
  if (!frame_log || !frame_log->out) return;
  if (frame_log->lines >= kMaxFrameLogLines) return;
  frame_log->lines += 1;

  const double elapsed_ms =
      std::max(std::chrono::duration<double, std::milli>(now_() - frame_log->opened).count(), 0.0);
  const render::Stats stats = renderer ? renderer->stats() : render::Stats{};
  const Second& last = second_stats.last;
  const auto lead = static_cast<std::int64_t>(input_seq - server_tick);

  fmt::memory_buffer line;
  auto out = std::back_inserter(line);
  fmt::format_to(out, "{},{:.3f},{:.3f},{}", frame_log->lines, elapsed_ms,
                 static_cast<double>(last_dt) * 1000.0, presented ? 1 : 0);
  for (const float ms : timings) fmt::format_to(out, ",{:.3f}", ms);
  fmt::format_to(out, ",{:.0f},{},{},{},{},{},{},{},{},{}", fps, chunks.chunks().size(),
                 stats.meshes, stats.drawn, queued_chunks(chunks), stats.pool_created,
                 stats.pool_reused, input_seq, server_tick, lead);
  fmt::format_to(out, ",{:.4f},{},{:.4f},{},{},{}", last.worst_correction,
                 whole_percent(last.vertical_share), last.worst_divergence, last.footing_changes,
                 last.unloaded ? 1 : 0, last.terrain_conflicts);
  if (predictor) {
    const auto& p = *predictor;
    fmt::format_to(out, ",{:.4f},{:.4f},{:.4f},{:.4f},{:.4f},{:.4f},{},{:.4f}", p.position[0],
                   p.position[1], p.position[2], p.velocity[0], p.velocity[1], p.velocity[2],
                   p.on_ground ? 1 : 0, p.step_offset);
  } else {
    fmt::format_to(out, ",{0:.4f},{0:.4f},{0:.4f},{0:.4f},{0:.4f},{0:.4f},0,{0:.4f}", 0.0);
  }
  fmt::format_to(out, ",{:.4f}\n", camera_blocks(camera.chunk.y, camera.offset[1]));

  std::ostream& file = *frame_log->out;
  file.write(line.data(), static_cast<std::streamsize>(line.size()));
  file.clear();  // a failed write loses this line only
}

std::vector<std::string> App::hud() const {
  const Second& last = second_stats.last;
  const render::Stats stats = renderer ? renderer->stats() : render::Stats{};
  const render::Vram vram = renderer ? renderer->vram() : render::Vram{};
  const std::array<std::string, 2> described =
      renderer ? renderer->descriptions() : std::array<std::string, 2>{};
  std::vector<std::string> lines;
  lines.reserve(16);

  // 1 to 3: frame times.
  lines.push_back(fmt::format("{:.0f} fps \u00b7 {} presented", fps, last.presented));
  const float worst_fps = last.worst_frame == 0.0f ? 0.0f : 1000.0f / last.worst_frame;
  lines.push_back(fmt::format(
      "worst frame {:.1f} ms ({:.0f} fps) \u00b7 worst remesh {:.1f} ms over {} chunks ({:.1f} "
      "mesh + {:.1f} upload)",
      last.worst_frame, worst_fps, last.worst_remesh, last.worst_remesh_chunks,
      last.worst_remesh_meshing, last.worst_remesh - last.worst_remesh_meshing));
  const Timings& t = last.worst_frame_timings;
  float sum = 0;
  for (const float ms : t) sum += ms;
  lines.push_back(fmt::format(
      "  = net {:.1f} + remesh {:.1f} + advance {:.1f} + acquire {:.1f} + world {:.1f} + hud "
      "{:.1f} + present {:.1f} + rest {:.1f}",
      t[0], t[1], t[2], t[3], t[4], t[5], t[6], std::max(last.worst_frame - sum, 0.0f)));

  // 4: buffers and prediction.
  std::string prediction = fmt::format(
      "{} mesh buffers created, {} reused from the pool \u00b7 worst correction {:.2f} cells ({}% "
      "vertical) \u00b7 diverge {:.2f} \u00b7 footing {}x \u00b7 tick {}/{} (lead {}){}",
      stats.pool_created, stats.pool_reused, last.worst_correction,
      whole_percent(last.vertical_share), last.worst_divergence, last.footing_changes, input_seq,
      server_tick, static_cast<std::int64_t>(input_seq - server_tick),
      last.unloaded ? " (predicted into unloaded chunks)" : "");
  if (last.terrain_conflicts > 0) {
    prediction += fmt::format(" \u00b7 STALE TERRAIN {}x", last.terrain_conflicts);
  }
  lines.push_back(std::move(prediction));

  // 5 and 6: where the camera is.
  const std::string_view flying_note = flying          ? "  \u00b7 FLYING"
                                       : abilities.fly ? "  \u00b7 not flying (N)"
                                                       : "";
  lines.push_back(
      fmt::format("{:.1f}, {:.1f}, {:.1f}  ({}){}", camera_blocks(camera.chunk.x, camera.offset[0]),
                  camera_blocks(camera.chunk.y, camera.offset[1]),
                  camera_blocks(camera.chunk.z, camera.offset[2]), compass(yaw), flying_note));
  lines.push_back(fmt::format("chunk {}, {}, {}{}", camera.chunk.x, camera.chunk.y, camera.chunk.z,
                              world_seed ? fmt::format("  \u00b7  seed {}", *world_seed) : ""));

  // 7 to 9: chunks, horizon and memory.
  lines.push_back(fmt::format("{} chunks held, {} meshed, {} drawn, {} queued",
                              chunks.chunks().size(), stats.meshes, stats.drawn,
                              queued_chunks(chunks)));
  lines.push_back(fmt::format("view {} chunks, horizon {}: {} held, {} queued", view_distance,
                              std::min<std::uint32_t>(4u * view_distance, kMaxHorizonChunks),
                              chunks.summaries().size(), chunks.stale().size()));
  const std::uint64_t total =
      vram.meshes + vram.idle + vram.atlas + vram.depth + vram.post + vram.shared;
  lines.push_back(fmt::format(
      "VRAM {} = meshes {} ({} written, idle {}) + atlas {} + depth {} + post {} + shared {}; {} "
      "summaries past the fog; {} materials, {} textured",
      vram_size(total), vram_size(vram.meshes), vram_size(vram.written), vram_size(vram.idle),
      vram_size(vram.atlas), vram_size(vram.depth), vram_size(vram.post), vram_size(vram.shared),
      horizon.beyond_fog.size(), material_names.size(), textured_materials));

  // 10: the sky.
  if (!sky.frames().empty() && sky.day_length_ticks() > 0) {
    const float time = sky.time();
    const auto minutes = static_cast<std::uint32_t>(static_cast<double>(time) * 24.0 * 60.0);
    const float sun_y = sky::sun_direction(time)[1];
    const float sun_level = renderer ? renderer->look.sky.sun_level : 0.0f;
    lines.push_back(fmt::format("{:02}:{:02} \u00b7 {} {:.0f}% up, {:.0f}% bright{}", minutes / 60,
                                minutes % 60, sun_y > 0.0f ? "moon" : "sun",
                                100.0f * std::fabs(sun_y), sun_level * 100.0f,
                                sky_wound ? " \u00b7 LOCAL" : ""));
  } else {
    lines.emplace_back("no sky mod: permanent daylight");
  }

  // 11 and 12: keys and set-up.
  const bool borders = renderer && renderer->look.chunk_borders;
  const std::string borders_hint = fmt::format("borders {}", borders ? "ON" : "off");
  const Hint key_table[] = {
      {"light", {"engine:lighting_mode", "engine:lighting_mode_alt"}},
      {"shadows", {"engine:shadow_quality", ""}},
      {"third person", {"engine:third_person", "engine:third_person_alt"}},
      {borders_hint, {"engine:chunk_borders", ""}},
      {"time", {"engine:time_back", "engine:time_forward"}},
      {"resync", {"engine:time_resync", ""}},
      {"chat", {"engine:chat", ""}},
      {"settings", {"engine:settings", ""}},
      {"blocks", {"engine:material_row", ""}},
  };
  lines.push_back("keys: " + key_hints(bindings, actions, key_table) +
                  " \u00b7 this overlay: in settings");
  const std::string vsync = present_note ? *present_note : (config.vsync ? "on" : "OFF");
  lines.push_back(fmt::format(
      "{} on {} / {} \u00b7 vsync {} \u00b7 light {} \u00b7 shadows {}", status_line, described[0],
      described[1], vsync,
      kLightingNames[std::min<std::size_t>(static_cast<std::size_t>(config.lighting_mode), 2)],
      kShadowNames[std::min<std::size_t>(static_cast<std::size_t>(config.shadow_quality), 3)]));

  // 13 and 14: what the player carries and holds.
  if (inventory.empty()) {
    lines.emplace_back("carrying nothing \u2014 dig something");
  } else {
    // The mark goes on the entry of what the hand holds: the list is the inventory's, whose
    // order is not the hotbar's, so the selected slot's number would mark another stack.
    const std::optional<orrvik_core::proto::StackDef>* hand =
        selected_slot < hotbar.size() ? &hotbar[selected_slot] : nullptr;
    std::optional<std::size_t> held;
    for (std::size_t i = 0; i < inventory.size() && !held && hand != nullptr && *hand; ++i) {
      if (inventory[i].material == (*hand)->material) held = i;
    }
    std::string carried;
    for (std::size_t i = 0; i < inventory.size(); ++i) {
      const auto& stack = inventory[i];
      if (i > 0) carried += "  ";
      fmt::format_to(std::back_inserter(carried), "{}{}:{} {}b+{}n", held == i ? ">" : " ", i + 1,
                     material_name(stack.material), stack.units / 27, stack.units % 27);
    }
    lines.push_back(std::move(carried));
  }
  if (held_tool < tools.size()) {
    lines.push_back(
        fmt::format("holding {} ({} brush)", tools[held_tool].name, tools[held_tool].brush));
  } else {
    lines.emplace_back("no tools registered \u2014 nothing here can be dug");
  }

  // 15 and 16: the target and the play keys.
  if (const auto hit = looking_at()) {
    std::string target =
        fmt::format("looking at cell {},{},{} face [{}, {}, {}]", hit->cell[0], hit->cell[1],
                    hit->cell[2], hit->normal[0], hit->normal[1], hit->normal[2]);
    if (predictor) {
      const orrvik_core::SubNodePos front = world_cell(predictor->chunk, cell_in_front(*hit));
      fmt::format_to(std::back_inserter(target), " \u2192 {},{},{}", front.x, front.y, front.z);
    }
    lines.push_back(std::move(target));
  } else {
    lines.emplace_back("looking at nothing in reach");
  }
  const Hint play_table[] = {
      {"dig", {"engine:dig", ""}},
      {"place", {"engine:place", ""}},
      {"tool", {"engine:next_tool", ""}, false},
      {"slot", {"engine:hotbar_1", "engine:hotbar_9"}, false, "-", "/wheel"},
      {"fly", {"engine:fly", ""}},
      {"jump 50,000", {"engine:teleport_far", "engine:teleport_far_alt"}, false},
      {"home", {"engine:teleport_home", "engine:teleport_home_alt"}, false},
  };
  lines.push_back(key_hints(bindings, actions, play_table));
  return lines;
}

std::vector<std::pair<orrvik_core::BlockPos, std::uint16_t>> App::debug_material_row() const {
  std::vector<std::pair<orrvik_core::BlockPos, std::uint16_t>> row;
  const auto hit = looking_at();
  if (!hit || !predictor) return row;
  const orrvik_core::BlockPos start = world_cell(predictor->chunk, cell_in_front(*hit)).block();
  for (const auto& [id, name] : material_names) {
    if (id <= orrvik_core::material::kUnknown) continue;  // air and unknown
    const auto i = static_cast<std::int32_t>(row.size());
    row.emplace_back(orrvik_core::BlockPos{orrvik_core::wrapping_add(start.x, i), start.y, start.z},
                     id);
  }
  return row;
}

}  // namespace client::app
