// A scripted player for the end-to-end test of the `server` program, over real QUIC with a
// real Ed25519 key:
//   play_client ADDR FINGERPRINT SEED build [again]
//     joins, waits for the chunks around it, digs two ground blocks one on the other,
//     places what they yielded into the lower one and prints "placed X Y Z MATERIAL" once
//     the server confirmed the edit; with "again", then waits (still playing) for a line
//     on standard input and builds once more at another site, printing a second line;
//   play_client ADDR FINGERPRINT SEED find X Y Z MATERIAL
//     joins and exits 0 when block (X, Y, Z) is a whole block of MATERIAL with air above;
//   play_client ADDR FINGERPRINT SEED roam NAME STOPFILE
//     joins as NAME and walks and digs until the file STOPFILE exists, then leaves; exits 1
//     when the connection ended before;
//   play_client ADDR FINGERPRINT SEED visit COUNT
//     makes COUNT short visits in a row, each with a fresh key: Hello, the answer and
//     JoinWorld, or a refusal (every fourth one answers the challenge with a forged
//     signature and must be refused); exits 1 when any answer took over 2 s.
//   play_client ADDR FINGERPRINT SEED watch X Y Z
//     joins, waits for the chunk of (X, Y, Z) and the two blocks after it along x, says
//     "write" in chat, then waits for block edits at those three blocks and for the fluid
//     of the middle block's chunk sent after them; prints "watched N edits, fluid of chunk
//     CX CY CZ";
//   play_client ADDR FINGERPRINT SEED stay STOPFILE
//     joins and keeps playing without moving until the file STOPFILE exists;
//   play_client ADDR FINGERPRINT SEED say TEXT STOPFILE
//     joins, says TEXT in chat and stays as `stay` does;
//   play_client ADDR FINGERPRINT SEED keep STOPFILE
//     joins, waits for the chunks of the boxes x 2..11, y 2..11 and z 2..11 or -14..-5,
//     says "keep", then waits until each of the 1,000 blocks of the second box is a whole
//     log in its copy of the world (by the edits, or by the chunks sent again when it fell
//     behind them) and for the contents of the view "keeper:chest"; prints "kept N logs,
//     view keeper:chest slots S,...", then stays as `stay` does;
//   play_client ADDR FINGERPRINT SEED fetch
//     joins, asks for every file the content tables named, rebuilds each from its slices,
//     checks its content hash and prints "fetched N files, the largest B bytes in S slices".
//   play_client ADDR FINGERPRINT SEED cut X Y Z
//     joins, waits until it carries a cut stack (one material in a shape of cells), places
//     one piece of it on the top face of block (X, Y-1, Z), into the air block (X, Y, Z),
//     and once the server confirmed the edit and sent the inventory that follows, prints
//     "placed X Y Z MATERIAL cells=MASK cut_units=A->B whole_units=C->D": the cells the
//     block holds, and the units of cut and of whole stacks of that material carried
//     before and after; exits 1 unless the cut stack lost exactly the piece's cells and
//     the whole stacks nothing;
//   play_client ADDR FINGERPRINT SEED look X Y Z
//     joins and prints "holds X Y Z MATERIAL cells=MASK cut_units=A whole_units=C" for the
//     block and what the player carries, once the chunk and the inventory came.
//   play_client ADDR FINGERPRINT SEED herd MODEL STOPFILE
//     joins and, until the file STOPFILE exists, turns its gaze every tick to the middle of
//     the entity drawn with MODEL it was told of last and sneaks while it rides; prints
//     "spawned MODEL ID" for each such entity, "riding ID" and "off ID" as the server tells
//     it gets on and off, and "abilities fly=F speed=S sprint=P gravity=G" for each
//     Abilities message; at the end "moved MODEL N times" for the updates of those
//     entities;
//   play_client ADDR FINGERPRINT SEED listen
//     joins, waits for the sound-binding table and prints a line "binding CUE SOUND MOD"
//     for each, says "ring" in chat, then waits for two PlaySound, a StartLoop, a StopLoop
//     and a TimeOfDay of 0.25 and prints each with its fields, in arrival order.
//   play_client ADDR FINGERPRINT SEED skies STOPFILE
//     joins and, until the file STOPFILE exists, prints "domain NAME" for every domain
//     change and "sky in DOMAIN day=D position=X,Y,Z fog=R,G,B frames=N [...]" for every
//     sky table, with each frame's values in wire order.
//   play_client ADDR FINGERPRINT SEED weather
//     joins, waits for HUD values, a sky modifier, a cloud map, clouds, a rainbow,
//     precipitation, a flash, a bolt and a chat line, plays two seconds more, then prints
//     every copy of each with its fields, by kind in that order.
//   play_client ADDR FINGERPRINT SEED press ACTION BUTTON
//     joins, waits until it stands still on the ground, presses the action ACTION, waits
//     for a dialog, presses its button BUTTON, then waits for an entity showing an item and
//     for a sound; prints "dialog FORM", "item MATERIAL at D blocks" and "sound SOUND at D
//     blocks", each D the distance from the player's feet, rounded to a tenth.
// ADDR is the server's address, FINGERPRINT its certificate's (64 hex digits), SEED the
// player's key seed (64 hex digits). Failures are explained on standard error, exit 1.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/frame.h"
#include "core/base/log.h"
#include "core/modload/content.h"
#include "net/runtime/runtime.h"
#include "tests/server/support/bot.h"
#include "tests/server/support/roam.h"
#include "tests/server/support/visit.h"

namespace {

using namespace std::chrono_literals;
using orrvik_core::BlockPos;
using orrvik_server::testing::Bot;
using Clock = std::chrono::steady_clock;

constexpr auto kChunksDeadline = 60s;  // generating the first chunks of a new world
constexpr auto kEditDeadline = 20s;

std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned byte = 0;
    if (std::sscanf(std::string(text.substr(2 * i, 2)).c_str(), "%2x", &byte) != 1)
      return std::nullopt;
    out[i] = static_cast<std::uint8_t>(byte);
  }
  return out;
}

int fail(const Bot* bot, const std::string& why) {
  std::fprintf(stderr, "play_client: %s\n", why.c_str());
  if (bot != nullptr) {
    std::fprintf(stderr, "  chunks received: %llu (undecodable %llu)\n",
                 static_cast<unsigned long long>(bot->chunks_received),
                 static_cast<unsigned long long>(bot->undecodable));
    for (const auto& line : bot->told) std::fprintf(stderr, "  told: %s\n", line.c_str());
  }
  return 1;
}

/// Steps until `done` holds or `limit` passes; false on a failed connection or time-out.
template <class Done>
bool until(Bot& bot, std::chrono::seconds limit, Done done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline || !bot.step()) return false;
  }
  return true;
}

/// Digs block `at` and waits until it is air.
// A dig the server dropped (one that came before the player's body was made, say) is
// asked for again; asking again for the dig in progress only continues it.
bool dig_out(Bot& bot, const BlockPos& at) {
  constexpr auto kAskAgain = 3s;
  const auto give_up = std::chrono::steady_clock::now() + kEditDeadline;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!bot.dig(at)) return false;
    if (until(bot, kAskAgain, [&] { return bot.block(at) == 0; })) return true;
  }
  return false;
}

// A site of two ground blocks, one on the other, on solid ground: both are dug and what
// they yielded is placed back into the lower one. After a restart the lower block holds
// the placed material and the upper one is air, which only holds when the digs and the
// placement were all saved (whatever the ground was made of before).
/// Whether the column of block `at` holds part of the player's footprint: digging there
/// would drop the player and cut the next dig short.
bool under_the_player(const Bot& bot, const BlockPos& at) {
  constexpr double kReach = 0.5 + 0.4;  // half a block and more than half the body's width
  const auto feet = bot.position();
  return std::abs(at.x + 0.5 - feet[0]) < kReach && std::abs(at.z + 0.5 - feet[2]) < kReach;
}

// A column already built on is never chosen again: its placed block counts as ground.
int build_once(Bot& bot, std::vector<std::pair<int, int>>& built) {
  const auto ground = bot.terrain_ground();
  if (ground.empty()) return fail(&bot, "the material table names no ground of the terrain mod");

  std::vector<BlockPos> sites;
  const bool chunks_came = until(bot, kChunksDeadline, [&] {
    sites = bot.blocks_near(bot.feet_block(), 1, [&](const BlockPos& at) {
      const auto below = bot.block({at.x, at.y - 1, at.z});
      return std::ranges::find(built, std::pair(at.x, at.z)) == built.end() &&
             !under_the_player(bot, at) && bot.is_ground(at, ground) &&
             bot.is_ground({at.x, at.y + 1, at.z}, ground) && below && *below != 0;
    });
    return !sites.empty();
  });
  if (!chunks_came) return fail(&bot, "no two ground blocks on solid ground near the player");
  const BlockPos site = sites[0];
  const BlockPos upper{site.x, site.y + 1, site.z};

  if (!dig_out(bot, upper) || !dig_out(bot, site)) return fail(&bot, "a dig did not complete");
  std::optional<orrvik_core::proto::StackDef> yield;
  if (!until(bot, kEditDeadline, [&] { return (yield = bot.stack_of_at_least(27)).has_value(); }))
    return fail(&bot, "digging yielded no full block's worth");

  if (!bot.place_on({site.x, site.y - 1, site.z}, *yield))
    return fail(&bot, "could not send Place");
  if (!until(bot, kEditDeadline, [&] { return bot.block(site) == yield->material; }))
    return fail(&bot, "the placed block was not confirmed");
  std::printf("placed %d %d %d %s\n", site.x, site.y, site.z, bot.name_of(yield->material).c_str());
  std::fflush(stdout);
  built.emplace_back(site.x, site.z);
  return 0;
}

/// Keeps playing until a line (or the end) arrives on standard input.
bool wait_for_line(Bot& bot) {
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) {
      char byte = 0;
      while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
      }
      return true;
    }
    if (!bot.step()) return false;
  }
}

int build(Bot& bot, bool again) {
  std::vector<std::pair<int, int>> built;
  if (const int failed = build_once(bot, built); failed != 0) return failed;
  if (again) {
    if (!wait_for_line(bot)) return fail(&bot, "the connection ended while waiting");
    if (const int failed = build_once(bot, built); failed != 0) return failed;
  }
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

/// Block `at` holds `name` and the block above it is air.
int find(Bot& bot, const BlockPos& at, const std::string& name) {
  const auto id = bot.material(name);
  if (!id) return fail(&bot, "the material table has no " + name);
  const BlockPos upper{at.x, at.y + 1, at.z};
  if (!until(bot, kChunksDeadline, [&] { return bot.cells(at) && bot.cells(upper); }))
    return fail(&bot, "the chunks holding the site did not come");
  if (bot.block(at) != *id || bot.block(upper) != 0) {
    std::string text = "the site is not " + name + " under air:";
    for (const BlockPos& block : {at, upper}) {
      const auto held = *bot.cells(block);
      text.append(" [");
      for (auto cell : held) text.append(" ").append(bot.name_of(cell));
      text.append(" ]");
    }
    return fail(&bot, text);
  }
  std::printf("found %d %d %d %s under air\n", at.x, at.y, at.z, name.c_str());
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

/// Plays until `stop_file` exists, then leaves.
int roam_until(Bot& bot, const std::string& stop_file) {
  std::atomic<bool> done = false;
  std::thread watch([&] {
    while (!done.load()) {
      if (std::FILE* file = std::fopen(stop_file.c_str(), "r")) {
        std::fclose(file);
        done = true;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  orrvik_server::testing::RoamCounts counts;
  const bool played = orrvik_server::testing::roam(bot, 7, done, counts);
  done = true;
  watch.join();
  if (!played) return fail(&bot, "the connection ended while playing");
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  std::printf("roamed steps=%llu digs=%llu places=%llu\n",
              static_cast<unsigned long long>(counts.steps.load()),
              static_cast<unsigned long long>(counts.digs.load()),
              static_cast<unsigned long long>(counts.places.load()));
  return 0;
}

/// `count` visits in a row; every fourth forges its answer and must be refused.
int visits(orrvik_server::runtime::Runtime& runtime,
           const orrvik_server::transport::quic::SocketAddr& server,
           const orrvik_server::Fingerprint& pinned, std::array<std::uint8_t, 32> seed, int count) {
  using orrvik_server::testing::VisitEnd;
  constexpr auto kAnswerLimit = 2s;
  int joined = 0;
  int refused = 0;
  int failed = 0;
  Clock::duration slowest{};
  for (int i = 0; i < count; ++i) {
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    const bool forged = i % 4 == 3;
    const auto visit = orrvik_server::testing::visit(
        runtime, server, pinned, orrvik_core::identity::Identity::from_seed(seed),
        "visitor" + std::to_string(i), forged, kAnswerLimit);
    slowest = std::max(slowest, visit.took);
    const char* wrong = nullptr;
    if (visit.end == VisitEnd::Failed) wrong = "failed";
    if (visit.end == VisitEnd::Joined && forged) wrong = "joined with a forged answer";
    if (visit.end == VisitEnd::Refused && !forged) wrong = "refused";
    if (wrong != nullptr) {
      ++failed;
      std::fprintf(stderr, "play_client: visit %d %s: %s\n", i, wrong, visit.detail.c_str());
    }
    joined += visit.end == VisitEnd::Joined;
    refused += visit.end == VisitEnd::Refused;
  }
  const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::printf("visits=%d joined=%d refused=%d failed=%d slowest_ms=%lld\n", count, joined, refused,
              failed, static_cast<long long>(slowest_ms));
  return failed == 0 ? 0 : 1;
}

/// The file `slices` rebuild, or why they do not: they must cover it from 0 to its end in
/// order, each one zstd frame of exactly its share.
std::optional<std::string> rebuild(const std::vector<Bot::ServerMessage::ContentSlice>& slices,
                                   std::vector<std::uint8_t>& file) {
  std::uint64_t at = 0;
  for (const auto& slice : slices) {
    if (slice.offset != at || slice.total != slices.front().total) return "a slice out of order";
    const std::uint64_t left = slice.total - at;
    const auto raw = orrvik_core::persist::decompress_bounded(slice.bytes, left);
    if (!raw) return "a slice that does not decompress: " + raw.error().message();
    if (raw->empty() && left > 0) return "an empty slice";
    file.insert(file.end(), raw->begin(), raw->end());
    at += raw->size();
  }
  if (at != slices.front().total) return "slices that stop short of the end";
  return std::nullopt;
}

/// Whether the slices of `hash` received so far reach the file's end.
bool complete(const Bot& bot, const orrvik_core::proto::Bytes32& hash) {
  const auto found = bot.slices.find(hash);
  if (found == bot.slices.end()) return false;
  const auto& last = found->second.back();
  const auto size = orrvik_core::persist::decompress_bounded(last.bytes, last.total - last.offset);
  return size && last.offset + size->size() == last.total;
}

int fetch(Bot& bot) {
  const std::vector<orrvik_core::proto::Bytes32> hashes(bot.content_hashes.begin(),
                                                        bot.content_hashes.end());
  if (hashes.empty()) return fail(&bot, "the content tables named no file");
  if (!bot.client.request_content(hashes)) return fail(&bot, "could not ask for content");
  const bool all = until(bot, kEditDeadline, [&] {
    return std::ranges::all_of(hashes, [&](const auto& h) { return complete(bot, h); });
  });
  if (!all) return fail(&bot, "not every file came");
  std::size_t largest = 0;
  std::size_t largest_slices = 0;
  for (const auto& hash : hashes) {
    std::vector<std::uint8_t> file;
    if (const auto why = rebuild(bot.slices.at(hash), file)) return fail(&bot, *why);
    if (orrvik_core::content::hash_bytes(file) != hash)
      return fail(&bot, "a rebuilt file does not match its content hash");
    if (file.size() > largest) {
      largest = file.size();
      largest_slices = bot.slices.at(hash).size();
    }
  }
  std::printf("fetched %zu files, the largest %zu bytes in %zu slices\n", hashes.size(), largest,
              largest_slices);
  std::fflush(stdout);
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

/// The units carried of `material` in cut stacks and in whole stacks.
std::pair<std::uint32_t, std::uint32_t> carried_units(const Bot& bot,
                                                      orrvik_core::MaterialId material) {
  std::uint32_t cut = 0;
  std::uint32_t whole = 0;
  for (const auto& stack : bot.inventory) {
    if (stack.material != material || !stack.cells.empty()) continue;
    (stack.shape == 0 ? whole : cut) += stack.units;
  }
  return {cut, whole};
}

/// The material of block `at`'s filled cells and their mask; material 0 when the block
/// is air, none when two materials share it or its chunk has not come.
std::optional<std::pair<orrvik_core::MaterialId, std::uint32_t>> filled(const Bot& bot,
                                                                        const BlockPos& at) {
  const auto cells = bot.cells(at);
  if (!cells) return std::nullopt;
  orrvik_core::MaterialId material = 0;
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < cells->size(); ++i) {
    if ((*cells)[i] == 0) continue;
    if (material != 0 && (*cells)[i] != material) return std::nullopt;
    material = (*cells)[i];
    mask |= 1u << i;
  }
  return std::pair(material, mask);
}

/// Places one piece of the carried cut stack into the air block `at`, resting on the
/// block below it.
int place_cut(Bot& bot, const BlockPos& at) {
  const BlockPos below{at.x, at.y - 1, at.z};
  std::optional<orrvik_core::proto::StackDef> piece;
  const bool ready = until(bot, kChunksDeadline, [&] {
    piece.reset();
    for (const auto& stack : bot.inventory)
      if (stack.shape != 0 && stack.cells.empty()) piece = stack;
    return piece && bot.cells(at) && bot.cells(below);
  });
  if (!ready) return fail(&bot, "no cut stack came, or the chunks of the site did not");
  const auto ground = bot.block(below);
  if (bot.block(at) != 0 || !ground || *ground == 0)
    return fail(&bot, "the site is not air on a whole block");

  const auto [cut_before, whole_before] = carried_units(bot, piece->material);
  const auto piece_cells = static_cast<std::uint32_t>(std::popcount(piece->shape));
  // A request the server dropped (one that came before the player's body was made, say)
  // is sent again; one that was carried out leaves the block filled, so the next is not.
  constexpr auto kAskAgain = 3s;
  const auto give_up = Clock::now() + kEditDeadline;
  bool landed = false;
  while (!landed && Clock::now() < give_up) {
    if (!bot.place_on(below, *piece)) return fail(&bot, "could not send Place");
    landed = until(bot, kAskAgain, [&] {
      const auto now = bot.cells(at);
      return now && std::ranges::any_of(*now, [](auto cell) { return cell != 0; });
    });
  }
  if (!landed) return fail(&bot, "the placed cut was not confirmed");
  const bool charged = until(
      bot, kEditDeadline, [&] { return carried_units(bot, piece->material).first != cut_before; });
  if (!charged) return fail(&bot, "no inventory came after the placement");

  const auto held = filled(bot, at);
  const auto [cut_after, whole_after] = carried_units(bot, piece->material);
  std::printf("placed %d %d %d %s cells=%#x cut_units=%u->%u whole_units=%u->%u\n", at.x, at.y,
              at.z, held ? bot.name_of(held->first).c_str() : "(mixed)", held ? held->second : 0u,
              cut_before, cut_after, whole_before, whole_after);
  std::fflush(stdout);
  if (!held || held->first != piece->material ||
      std::popcount(held->second) != std::popcount(piece->shape))
    return fail(&bot, "the block does not hold the piece's cells");
  if (cut_after + piece_cells != cut_before || whole_after != whole_before)
    return fail(&bot, "the inventory did not lose exactly the piece");
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

/// What block `at` holds and what the player carries of its material.
int look(Bot& bot, const BlockPos& at) {
  std::optional<std::pair<orrvik_core::MaterialId, std::uint32_t>> held;
  const bool came = until(bot, kChunksDeadline, [&] {
    held = filled(bot, at);
    return held && !bot.inventory.empty();
  });
  if (!came) return fail(&bot, "the chunk of the block or the inventory did not come");
  const auto [cut, whole] = carried_units(bot, held->first);
  std::printf("holds %d %d %d %s cells=%#x cut_units=%u whole_units=%u\n", at.x, at.y, at.z,
              bot.name_of(held->first).c_str(), held->second, cut, whole);
  std::fflush(stdout);
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

/// Stays joined until `stop_file` exists.
int stay(Bot& bot, const std::string& stop_file) {
  for (;;) {
    if (std::FILE* file = std::fopen(stop_file.c_str(), "r")) {
      std::fclose(file);
      break;
    }
    if (!bot.step()) return fail(&bot, "the connection ended while staying");
  }
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

/// Says `text` in chat, then stays until `stop_file` exists.
int say(Bot& bot, const std::string& text, const std::string& stop_file) {
  if (!until(bot, kChunksDeadline, [&] { return bot.cells(bot.spawn).has_value(); }))
    return fail(&bot, "the spawn chunk did not come");
  if (!bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Chat{text}}))
    return fail(&bot, "could not send Chat");
  return stay(bot, stop_file);
}

/// The block an edit changes.
BlockPos edited_block(const orrvik_core::proto::Edit& edit) {
  return std::visit(
      [](const auto& e) -> BlockPos {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, orrvik_core::proto::edit::SubNode>)
          return e.at.block();
        else
          return e.at;
      },
      edit.value);
}

/// Edits at `at` and the two blocks after it, then a ChunkFluid of the middle one's chunk.
int watch(Bot& bot, const BlockPos& at) {
  const BlockPos blocks[] = {at, {at.x + 1, at.y, at.z}, {at.x + 2, at.y, at.z}};
  // Edits made before the chunk came would reach this player inside the chunk instead.
  if (!until(bot, kChunksDeadline, [&] {
        return std::ranges::all_of(blocks, [&](const auto& b) { return bot.cells(b).has_value(); });
      }))
    return fail(&bot, "the chunk of the blocks did not come");
  if (!bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Chat{"write"}}))
    return fail(&bot, "could not send Chat");
  std::size_t fluid_before = 0;
  const bool edited = until(bot, kChunksDeadline, [&] {
    fluid_before = bot.fluid_chunks.size();
    return std::ranges::all_of(blocks, [&](const BlockPos& block) {
      return std::ranges::any_of(bot.edits,
                                 [&](const auto& edit) { return edited_block(edit) == block; });
    });
  });
  if (!edited) return fail(&bot, "the edits of the three blocks did not come");
  const auto chunk = blocks[1].chunk();
  const bool poured = until(bot, kEditDeadline, [&] {
    return std::any_of(bot.fluid_chunks.begin() + static_cast<std::ptrdiff_t>(fluid_before),
                       bot.fluid_chunks.end(), [&](const auto& pos) { return pos == chunk; });
  });
  if (!poured) return fail(&bot, "no fluid of the chunk came after the edits");
  std::printf("watched %zu edits, fluid of chunk %d %d %d\n", bot.edits.size(), chunk.x, chunk.y,
              chunk.z);
  std::fflush(stdout);
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

/// The keeper mod's run: its stamp reaches this player's world and its chest opens for it.
int keep(Bot& bot, const std::string& stop_file) {
  const auto log = bot.material("terrain:log");
  if (!log) return fail(&bot, "the material table names no terrain:log");
  const BlockPos corners[] = {{2, 2, 2}, {11, 11, 11}, {2, 2, -14}, {11, 11, -5}};
  if (!until(bot, kChunksDeadline, [&] {
        return std::ranges::all_of(corners,
                                   [&](const auto& b) { return bot.cells(b).has_value(); });
      }))
    return fail(&bot, "the chunks of the boxes did not come");
  if (!bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Chat{"keep"}}))
    return fail(&bot, "could not send Chat");
  // The logs of the stamped box in this player's world.
  const auto stamped = [&] {
    std::size_t logs = 0;
    for (int x = 2; x <= 11; ++x)
      for (int y = 2; y <= 11; ++y)
        for (int z = -14; z <= -5; ++z) logs += bot.block({x, y, z}) == log;
    return logs;
  };
  constexpr auto kKeepDeadline = 60s;  // the fill, the capture and four ticks of stamping
  // The chest view comes after the last stamp: only then is the box counted (once per
  // message after it, until it is whole).
  const bool done = until(bot, kKeepDeadline,
                          [&] { return bot.views.contains("keeper:chest") && stamped() == 1000; });
  if (!done)
    return fail(&bot, "got " + std::to_string(stamped()) + " stamped logs and " +
                          (bot.views.contains("keeper:chest") ? "the" : "no") + " chest view");
  std::string slots;
  const auto& chest = bot.views.at("keeper:chest").slots;
  for (std::size_t i = 0; i < chest.size(); ++i) {
    if (!chest[i]) continue;
    if (!slots.empty()) slots += ",";
    slots += std::to_string(i + 1);
  }
  std::printf("kept %zu logs, view keeper:chest slots %s\n", stamped(), slots.c_str());
  std::fflush(stdout);
  return stay(bot, stop_file);
}

/// The sound-binding table, then the sound messages the chat line "ring" brings.
int listen(Bot& bot) {
  if (!until(bot, kChunksDeadline, [&] { return bot.sound_bindings.has_value(); }))
    return fail(&bot, "no sound-binding table came");
  for (const auto& b : *bot.sound_bindings)
    std::printf("binding %s %s %s\n", b.cue.c_str(), b.bound_sound.c_str(),
                b.binding_mod_id.c_str());
  if (!bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Chat{"ring"}}))
    return fail(&bot, "could not send Chat");
  using SM = orrvik_core::proto::ServerMessage;
  const auto count = [&]<class M>() {
    return std::ranges::count_if(bot.sounds, [](const SM& m) {
      const auto* held = std::get_if<M>(&m.value);
      if constexpr (std::is_same_v<M, SM::TimeOfDay>)
        return held != nullptr && held->time == 0.25f;
      else
        return held != nullptr;
    });
  };
  const bool came = until(bot, kEditDeadline, [&] {
    return count.operator()<SM::PlaySound>() >= 2 && count.operator()<SM::StartLoop>() >= 1 &&
           count.operator()<SM::StopLoop>() >= 1 && count.operator()<SM::TimeOfDay>() >= 1;
  });
  if (!came) return fail(&bot, "the sound messages did not all come");
  const auto xyz = [](const std::array<double, 3>& p) {
    return fmt::format("{},{},{}", p[0], p[1], p[2]);
  };
  bool timed = false;
  for (const SM& message : bot.sounds) {
    std::string line;
    if (const auto* m = std::get_if<SM::PlaySound>(&message.value))
      line = fmt::format("PlaySound {} pos={} radius={} gain={} entity={}", m->sound, xyz(m->pos),
                         m->radius, m->gain, m->entity ? std::to_string(*m->entity) : "none");
    else if (const auto* m = std::get_if<SM::StartLoop>(&message.value))
      line = fmt::format("StartLoop {} {} pos={} radius={} gain={} everywhere={} fade={}", m->id,
                         m->sound, xyz(m->pos), m->radius, m->gain, m->everywhere, m->fade_ticks);
    else if (const auto* m = std::get_if<SM::StopLoop>(&message.value))
      line = fmt::format("StopLoop {} fade={}", m->id, m->fade_ticks);
    else if (const auto* m = std::get_if<SM::TimeOfDay>(&message.value);
             m != nullptr && m->time == 0.25f && !timed) {
      line = fmt::format("TimeOfDay {}", m->time);
      timed = true;
    }
    if (!line.empty()) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

/// Presses `action`, then `button` on the dialog that follows; reports the item entity and
/// the sound that come after it.
int press(Bot& bot, const std::string& action, const std::string& button) {
  namespace sm = orrvik_core::proto::server_message;
  using CM = Bot::ClientMessage;
  const auto away = [&](double x, double y, double z) {
    const auto& f = bot.position();
    return std::hypot(x - f[0], y - f[1], z - f[2]);
  };
  // Standing: the feet at the same place a second later, so the body has landed.
  const auto give_up = Clock::now() + kChunksDeadline;
  for (bool still = false; !still;) {
    if (Clock::now() > give_up) return fail(&bot, "the player never stood still");
    const auto before = bot.position();
    const auto second = Clock::now() + 1s;
    while (Clock::now() < second)
      if (!bot.step()) return fail(&bot, "the connection ended");
    still = bot.position() == before;
  }
  if (!bot.client.write(CM{CM::Action{action, true}}) ||
      !bot.client.write(CM{CM::Action{action, false}}))
    return fail(&bot, "could not send the action");
  std::optional<std::string> item;
  std::optional<std::string> sound;
  bool pressed = false;
  const auto deadline = Clock::now() + kEditDeadline;
  while (!(item && sound)) {
    if (Clock::now() > deadline) return fail(&bot, pressed ? "no item or no sound came" : "no dialog came");
    auto message = bot.client.read();
    if (!message) return fail(&bot, "the connection ended");
    bot.take(*message);
    if (const auto* m = std::get_if<sm::ShowDialog>(&message->value); m != nullptr && !pressed) {
      std::printf("dialog %s\n", m->form.c_str());
      orrvik_core::proto::DialogEvent event{orrvik_core::proto::DialogEvent::Pressed{button}};
      if (!bot.client.write(CM{CM::DialogEvent{m->form, event}}))
        return fail(&bot, "could not press the button");
      pressed = true;
    } else if (const auto* m = std::get_if<sm::EntitySpawn>(&message->value)) {
      for (const auto& e : m->entities) {
        if (!e.item || item) continue;
        const double d = away(e.chunk.x * 16.0 + e.local[0] / 3, e.chunk.y * 16.0 + e.local[1] / 3,
                              e.chunk.z * 16.0 + e.local[2] / 3);
        item = fmt::format("item {} at {:.1f} blocks", bot.name_of(e.item->material), d);
      }
    } else if (const auto* m = std::get_if<sm::PlaySound>(&message->value); m && !sound) {
      sound = fmt::format("sound {} at {:.1f} blocks", m->sound, away(m->pos[0], m->pos[1], m->pos[2]));
    }
  }
  std::printf("%s\n%s\n", item->c_str(), sound->c_str());
  std::fflush(stdout);
  (void)bot.client.write(CM{CM::Disconnect{}});
  return 0;
}

/// Yaw and pitch (turns) of the direction `d`: the server's look is (−sin yaw · cos pitch,
/// sin pitch, cos yaw · cos pitch).
std::array<float, 2> facing_of(const std::array<double, 3>& d) {
  constexpr double kTurn = 2 * 3.14159265358979323846;
  const double yaw = std::atan2(-d[0], d[2]) / kTurn;
  const double pitch = std::atan2(d[1], std::hypot(d[0], d[2])) / kTurn;
  return {static_cast<float>(yaw < 0 ? yaw + 1 : yaw),
          static_cast<float>(std::clamp(pitch, -0.2498, 0.2498))};
}

/// Looks at the latest entity drawn with `model` and sneaks while riding, until
/// `stop_file` exists.
int herd(Bot& bot, const std::string& model, const std::string& stop_file) {
  namespace sm = orrvik_core::proto::server_message;
  constexpr double kEyeCells = 4.86;  // the server's eye height above the feet
  struct Seen {
    std::uint64_t id = 0;
    std::array<double, 3> middle{};  // world cells
  };
  std::optional<Seen> herded;
  const auto middle = [](const orrvik_core::ChunkPos& chunk, const std::array<float, 3>& local,
                         float height) {
    return std::array{chunk.x * 48.0 + local[0], chunk.y * 48.0 + local[1] + height / 2,
                      chunk.z * 48.0 + local[2]};
  };
  float height = 0;
  std::uint64_t moves = 0;
  std::uint64_t last_tick = 0;
  std::optional<std::uint64_t> riding;
  for (;;) {
    if (std::FILE* file = std::fopen(stop_file.c_str(), "r")) {
      std::fclose(file);
      break;
    }
    auto message = bot.client.read();
    if (!message) return fail(&bot, "the connection ended while herding");
    bot.take(*message);
    if (const auto* m = std::get_if<sm::EntitySpawn>(&message->value)) {
      for (const auto& e : m->entities) {
        if (e.model != model || !e.collider) continue;
        height = (*e.collider)[1];
        herded = Seen{e.id, middle(e.chunk, e.local, height)};
        std::printf("spawned %s %llu\n", model.c_str(), static_cast<unsigned long long>(e.id));
      }
    } else if (const auto* m = std::get_if<sm::EntityState>(&message->value)) {
      for (const auto& d : m->deltas) {
        if (!herded || d.id != herded->id) continue;
        herded->middle = middle(d.chunk, d.local, height);
        ++moves;
      }
    } else if (const auto* m = std::get_if<sm::Abilities>(&message->value)) {
      const auto& a = m->abilities;
      std::printf("abilities fly=%d speed=%g sprint=%d gravity=%g\n", a.fly, a.speed, a.sprint,
                  a.gravity);
    } else if (const auto* m = std::get_if<sm::PlayerState>(&message->value)) {
      const std::optional<std::uint64_t> now =
          m->riding ? std::optional(m->riding->mount) : std::nullopt;
      if (now != riding) {
        if (riding) std::printf("off %llu\n", static_cast<unsigned long long>(*riding));
        if (now) std::printf("riding %llu\n", static_cast<unsigned long long>(*now));
        riding = now;
      }
      // One input per tick, for the next: the look is taken from it, and the sneak.
      if (m->tick != last_tick) {
        last_tick = m->tick;
        Bot::ClientMessage::PlayerInput input;
        input.seq = m->tick + 1;
        if (herded) {
          const auto& feet = bot.position();
          const std::array<double, 3> eye{feet[0] * 3, feet[1] * 3 + kEyeCells, feet[2] * 3};
          const auto facing = facing_of(
              {herded->middle[0] - eye[0], herded->middle[1] - eye[1], herded->middle[2] - eye[2]});
          input.yaw = facing[0];
          input.pitch = facing[1];
        }
        input.flags = riding ? orrvik_core::proto::kInputSneak : 0;
        if (!bot.client.write(Bot::ClientMessage{input})) return fail(&bot, "could not send input");
      }
    } else {
      continue;
    }
    std::fflush(stdout);
  }
  std::printf("moved %s %llu times\n", model.c_str(), static_cast<unsigned long long>(moves));
  std::fflush(stdout);
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

/// Prints every domain change and every sky table as they come, until `stop_file` exists.
int skies(Bot& bot, const std::string& stop_file) {
  using SM = orrvik_core::proto::ServerMessage;
  const auto rgb = [](const std::array<float, 3>& c) {
    return fmt::format("{},{},{}", c[0], c[1], c[2]);
  };
  std::string domain = "overworld";
  for (;;) {
    if (std::FILE* file = std::fopen(stop_file.c_str(), "r")) {
      std::fclose(file);
      break;
    }
    auto message = bot.client.read();
    if (!message) return fail(&bot, "the connection ended while watching the sky");
    bot.take(*message);
    if (const auto* changed = std::get_if<SM::DomainChanged>(&message->value)) {
      domain = changed->domain;
      std::printf("domain %s\n", domain.c_str());
    } else if (const auto* sky = std::get_if<SM::SkyTable>(&message->value)) {
      std::string line =
          fmt::format("sky in {} day={} position={},{},{} fog={} frames={}", domain,
                      sky->day_length_ticks, sky->world_position.x, sky->world_position.y,
                      sky->world_position.z, rgb(sky->cave_fog), sky->frames.size());
      for (const auto& f : sky->frames)
        line += fmt::format(
            " [time={} sky={} sun={} intensity={} exposure={} tint={} offset={} "
            "contrast={} saturation={} gamma={} stars={}]",
            f.time, rgb(f.sky), rgb(f.sun), f.intensity, f.exposure, rgb(f.tint), rgb(f.offset),
            f.contrast, f.saturation, f.gamma, f.stars);
      std::printf("%s\n", line.c_str());
    } else {
      continue;
    }
    std::fflush(stdout);
  }
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

/// The weather, HUD values and chat line a joining player is given, printed by kind in a
/// fixed order, every copy that came (a repeat shows as a second line).
int weather(Bot& bot) {
  using SM = orrvik_core::proto::ServerMessage;
  namespace sm = orrvik_core::proto::server_message;
  const auto got = [&]<class M>() {
    return std::ranges::count_if(bot.weather,
                                 [](const SM& m) { return std::holds_alternative<M>(m.value); });
  };
  const auto all_came = [&] {
    return got.operator()<sm::HudValues>() > 0 && got.operator()<sm::SkyModifier>() > 0 &&
           got.operator()<sm::CloudMap>() > 0 && got.operator()<sm::Clouds>() > 0 &&
           got.operator()<sm::Rainbow>() > 0 && got.operator()<sm::Precipitation>() > 0 &&
           got.operator()<sm::Flash>() > 0 && got.operator()<sm::Lightning>() > 0 &&
           !bot.told.empty();
  };
  if (!until(bot, kChunksDeadline, all_came)) return fail(&bot, "the weather did not all come");
  // Long enough for the repeats the mod makes on its next ticks to arrive, were any sent.
  constexpr auto kSettle = 2s;
  (void)until(bot, kSettle, [] { return false; });
  const auto list = [](const auto& values) {
    std::string out;
    for (const auto& v : values) out += fmt::format("{}{}", out.empty() ? "" : ",", +v);
    return out;
  };
  const auto opt = [](const auto& value) {
    return value ? fmt::format("{}", *value) : std::string("none");
  };
  std::vector<std::string> lines;
  const auto print = [&]<class M>(auto describe) {
    for (const SM& message : bot.weather)
      if (const auto* m = std::get_if<M>(&message.value)) lines.push_back(describe(*m));
  };
  print.operator()<sm::HudValues>([&](const sm::HudValues& m) {
    std::string line = "HudValues " + m.mod_id;
    for (const auto& [key, value] : m.values)
      std::visit([&](const auto& v) { line += fmt::format(" {}={}", key, v.value); }, value.kind);
    return line;
  });
  print.operator()<sm::SkyModifier>([&](const sm::SkyModifier& m) {
    if (!m.modifier) return std::string("SkyModifier none");
    const auto& k = *m.modifier;
    return fmt::format(
        "SkyModifier intensity={} sky={} sky_mix={} fog={} saturation={} stars={} floor={} "
        "ease={}",
        k.intensity, list(k.sky), k.sky_mix, k.fog_distance, k.saturation, opt(k.stars),
        opt(k.light_floor), k.ease_ticks);
  });
  print.operator()<sm::CloudMap>([&](const sm::CloudMap& m) {
    if (!m.map) return std::string("CloudMap none");
    const auto& k = *m.map;
    return fmt::format(
        "CloudMap origin={},{} cell={} size={} cover={} darkness={} stratocumulus=[{}] "
        "altocumulus=[{}] cumulonimbus=[{}]",
        k.origin_x, k.origin_z, k.cell, k.size, list(k.cover), list(k.darkness),
        list(k.stratocumulus), list(k.altocumulus), list(k.cumulonimbus));
  });
  print.operator()<sm::Clouds>([&](const sm::Clouds& m) {
    if (!m.clouds) return std::string("Clouds none");
    const auto& k = *m.clouds;
    return fmt::format("Clouds cover={} darkness={} base={} ease={} genera={},{},{}", k.cover,
                       k.darkness, opt(k.base), k.ease_ticks, k.stratocumulus, k.altocumulus,
                       k.cumulonimbus);
  });
  print.operator()<sm::Rainbow>([&](const sm::Rainbow& m) {
    if (!m.rainbow) return std::string("Rainbow none");
    return fmt::format("Rainbow intensity={} ease={}", m.rainbow->intensity, m.rainbow->ease_ticks);
  });
  print.operator()<sm::Precipitation>([&](const sm::Precipitation& m) {
    if (!m.precipitation) return std::string("Precipitation none");
    const auto& k = *m.precipitation;
    const auto& b = k.burst;
    return fmt::format(
        "Precipitation rate={} above={} ease={} colour={} size={} lifetime={} velocity={} "
        "spread={} area={} gravity={} collide={}",
        k.rate, k.above, k.ease_ticks, list(b.colour), b.size, b.lifetime, list(b.velocity),
        b.spread, list(b.area), b.gravity, b.collide);
  });
  print.operator()<sm::Flash>([&](const sm::Flash& m) {
    return fmt::format("Flash intensity={} colour={} attack={} decay={}", m.flash.intensity,
                       list(m.flash.colour), m.flash.attack_ticks, m.flash.decay_ticks);
  });
  print.operator()<sm::Lightning>([&](const sm::Lightning& m) {
    const auto& k = m.bolt;
    return fmt::format("Lightning from={} to={} seed={} colour={} width={} branches={} ticks={}",
                       list(k.from), list(k.to), k.seed, list(k.colour), k.width, k.branches,
                       k.ticks);
  });
  for (const auto& line : bot.told) lines.push_back("Chat " + line);
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

using Words = std::vector<std::string>;

int number(const std::string& word) {
  return std::atoi(word.c_str());
}

BlockPos block_at(const Words& words, std::size_t first) {
  return {number(words[first]), number(words[first + 1]), number(words[first + 2])};
}

/// One way of playing. `words` is what follows the mode's name: upper-case words are
/// values, lower-case ones must be given as written. A mode with `alone` set makes its own
/// connections; the others get a joined player (named by word `name_word`, if any).
struct Mode {
  std::string_view name;
  std::string_view words;
  int (*play)(Bot& bot, const Words& rest) = nullptr;
  int (*alone)(orrvik_server::runtime::Runtime& runtime,
               const orrvik_server::transport::quic::SocketAddr& address,
               const std::array<std::uint8_t, 32>& fingerprint,
               const std::array<std::uint8_t, 32>& seed, const Words& rest) = nullptr;
  int name_word = -1;
};

const Mode kModes[] = {
    {"build", "", [](Bot& bot, const Words&) { return build(bot, false); }},
    {"build", "again", [](Bot& bot, const Words&) { return build(bot, true); }},
    {"find", "X Y Z MATERIAL",
     [](Bot& bot, const Words& w) { return find(bot, block_at(w, 0), w[3]); }},
    {"roam", "NAME STOPFILE", [](Bot& bot, const Words& w) { return roam_until(bot, w[1]); },
     nullptr, 0},
    {"visit", "COUNT", nullptr,
     [](orrvik_server::runtime::Runtime& runtime,
        const orrvik_server::transport::quic::SocketAddr& address,
        const std::array<std::uint8_t, 32>& fingerprint, const std::array<std::uint8_t, 32>& seed,
        const Words& w) { return visits(runtime, address, fingerprint, seed, number(w[0])); }},
    {"fetch", "", [](Bot& bot, const Words&) { return fetch(bot); }},
    {"cut", "X Y Z", [](Bot& bot, const Words& w) { return place_cut(bot, block_at(w, 0)); }},
    {"look", "X Y Z", [](Bot& bot, const Words& w) { return look(bot, block_at(w, 0)); }},
    {"watch", "X Y Z", [](Bot& bot, const Words& w) { return watch(bot, block_at(w, 0)); }},
    {"stay", "STOPFILE", [](Bot& bot, const Words& w) { return stay(bot, w[0]); }},
    {"say", "TEXT STOPFILE", [](Bot& bot, const Words& w) { return say(bot, w[0], w[1]); }},
    {"keep", "STOPFILE", [](Bot& bot, const Words& w) { return keep(bot, w[0]); }},
    {"listen", "", [](Bot& bot, const Words&) { return listen(bot); }},
    {"herd", "MODEL STOPFILE", [](Bot& bot, const Words& w) { return herd(bot, w[0], w[1]); }},
    {"skies", "STOPFILE", [](Bot& bot, const Words& w) { return skies(bot, w[0]); }},
    {"weather", "", [](Bot& bot, const Words&) { return weather(bot); }},
    {"press", "ACTION BUTTON", [](Bot& bot, const Words& w) { return press(bot, w[0], w[1]); }},
};

Words split(std::string_view text) {
  Words out;
  while (!text.empty()) {
    const auto end = std::min(text.find(' '), text.size());
    if (end > 0) out.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

bool fits(const Mode& mode, std::string_view name, const Words& rest) {
  if (mode.name != name) return false;
  const auto expected = split(mode.words);
  if (expected.size() != rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const bool literal = std::islower(static_cast<unsigned char>(expected[i][0])) != 0;
    if (literal && expected[i] != rest[i]) return false;
  }
  return true;
}

int usage() {
  std::string_view lead = "usage:";
  for (const auto& mode : kModes) {
    std::fprintf(stderr, "%-6s play_client ADDR FINGERPRINT SEED %s%s%s\n",
                 std::string(lead).c_str(), std::string(mode.name).c_str(),
                 mode.words.empty() ? "" : " ", std::string(mode.words).c_str());
    lead = "";
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Words args(argv + 1, argv + argc);
  if (args.size() < 4) return usage();
  const Words rest(args.begin() + 4, args.end());
  const auto* mode = std::find_if(std::begin(kModes), std::end(kModes),
                                  [&](const Mode& m) { return fits(m, args[3], rest); });
  if (mode == std::end(kModes)) return usage();

  orrvik_core::log::init();
  const auto address = orrvik_server::transport::quic::SocketAddr::parse(args[0]);
  const auto fingerprint = parse_hex32(args[1]);
  const auto seed = parse_hex32(args[2]);
  if (!address || !fingerprint || !seed) return fail(nullptr, "bad address, fingerprint or seed");

  auto runtime = orrvik_server::runtime::Runtime::start("play-client", 1);
  if (!runtime) return fail(nullptr, runtime.error().message());
  try {
    if (mode->alone != nullptr) return mode->alone(*runtime, *address, *fingerprint, *seed, rest);
    Bot bot(*runtime, *address, *fingerprint);
    const auto who = orrvik_core::identity::Identity::from_seed(*seed);
    const std::string name = mode->name_word >= 0 ? rest[mode->name_word] : "builder";
    if (!bot.join(who, name)) return fail(&bot, "could not join");
    return mode->play(bot, rest);
  } catch (const std::exception& e) {
    return fail(nullptr, e.what());
  }
}
