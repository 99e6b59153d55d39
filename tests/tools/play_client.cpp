// A scripted player for the end-to-end test of the `server` program, over real QUIC with a
// real Ed25519 key:
//   play_client ADDR FINGERPRINT SEED build [again]
//     joins, waits for the chunks around it, digs two ground blocks one on the other,
//     places what they yielded into the lower one and prints "placed X Y Z MATERIAL" once
//     the server confirmed the edit; with "again", then waits (still playing) for a line
//     on standard input and builds once more at another site, printing a second line;
//   play_client ADDR FINGERPRINT SEED find X Y Z MATERIAL
//     joins and exits 0 when block (X, Y, Z) is a whole block of MATERIAL with air above.
// ADDR is the server's address, FINGERPRINT its certificate's (64 hex digits), SEED the
// player's key seed (64 hex digits). Failures are explained on standard error, exit 1.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "server/runtime/runtime.h"
#include "tests/server/support/bot.h"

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
bool dig_out(Bot& bot, const BlockPos& at) {
  return bot.dig(at) && until(bot, kEditDeadline, [&] { return bot.block(at) == 0; });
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

  if (!bot.place_on({site.x, site.y - 1, site.z}, *yield)) return fail(&bot, "could not send Place");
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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool again = args.size() == 5 && args[3] == "build" && args[4] == "again";
  const bool is_build = (args.size() == 4 && args[3] == "build") || again;
  const bool is_find = args.size() == 8 && args[3] == "find";
  if (!is_build && !is_find) {
    std::fprintf(stderr,
                 "usage: play_client ADDR FINGERPRINT SEED build [again]\n"
                 "       play_client ADDR FINGERPRINT SEED find X Y Z MATERIAL\n");
    return 2;
  }
  orrvik_core::log::init();
  const auto address = orrvik_server::transport::quic::SocketAddr::parse(args[0]);
  const auto fingerprint = parse_hex32(args[1]);
  const auto seed = parse_hex32(args[2]);
  if (!address || !fingerprint || !seed) return fail(nullptr, "bad address, fingerprint or seed");

  auto runtime = orrvik_server::runtime::Runtime::start("play-client", 1);
  if (!runtime) return fail(nullptr, runtime.error().message());
  try {
    Bot bot(*runtime, *address, *fingerprint);
    const auto who = orrvik_core::identity::Identity::from_seed(*seed);
    if (!bot.join(who, "builder")) return fail(&bot, "could not join");
    if (is_build) return build(bot, again);
    const BlockPos at{std::atoi(args[4].c_str()), std::atoi(args[5].c_str()),
                      std::atoi(args[6].c_str())};
    return find(bot, at, args[7]);
  } catch (const std::exception& e) {
    return fail(nullptr, e.what());
  }
}
