// A scripted player for the end-to-end test of the `server` program, over real QUIC with a
// real Ed25519 key:
//   play_client ADDR FINGERPRINT SEED build
//     joins, waits for the chunks around the spawn, digs a block of ground, places what it
//     yielded on another column and prints "placed X Y Z MATERIAL" once the server confirmed
//     the edit;
//   play_client ADDR FINGERPRINT SEED find X Y Z MATERIAL
//     joins and exits 0 when block (X, Y, Z) is a whole block of MATERIAL.
// ADDR is the server's address, FINGERPRINT its certificate's (64 hex digits), SEED the
// player's key seed (64 hex digits). Failures are explained on standard error, exit 1.
#include <chrono>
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

int build(Bot& bot) {
  const auto ground = bot.terrain_ground();
  if (ground.empty()) return fail(&bot, "the material table names no ground of the terrain mod");

  // Two surface blocks within reach: one to dig, one to build on.
  std::vector<BlockPos> found;
  const bool chunks_came = until(bot, kChunksDeadline, [&] {
    found = bot.ground_near(bot.feet_block(), ground, 2);
    return found.size() == 2;
  });
  if (!chunks_came) return fail(&bot, "no two ground blocks near the spawn within the deadline");
  const BlockPos dug = found[0];
  const BlockPos base = found[1];

  if (!bot.dig(dug)) return fail(&bot, "could not send StartDig");
  std::optional<orrvik_core::proto::StackDef> yield;
  if (!until(bot, kEditDeadline, [&] { return (yield = bot.stack_of_at_least(27)).has_value(); }))
    return fail(&bot, "digging a block yielded no full block's worth");

  orrvik_core::proto::StackDef block = *yield;
  block.units = 27;
  if (!bot.place_on(base, block)) return fail(&bot, "could not send Place");
  const BlockPos placed{base.x, base.y + 1, base.z};
  if (!until(bot, kEditDeadline, [&] { return bot.block(placed) == block.material; }))
    return fail(&bot, "the placed block was not confirmed");
  std::printf("placed %d %d %d %s\n", placed.x, placed.y, placed.z,
              bot.name_of(block.material).c_str());
  std::fflush(stdout);
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

int find(Bot& bot, const BlockPos& at, const std::string& name) {
  const auto id = bot.material(name);
  if (!id) return fail(&bot, "the material table has no " + name);
  if (!until(bot, kChunksDeadline, [&] { return bot.cells(at).has_value(); }))
    return fail(&bot, "the chunk holding the block did not come");
  if (bot.block(at) != *id) {
    const auto held = *bot.cells(at);
    std::string text = "the block is not " + name + ":";
    for (auto cell : held) text.append(" ").append(bot.name_of(cell));
    return fail(&bot, text);
  }
  std::printf("found %d %d %d %s\n", at.x, at.y, at.z, name.c_str());
  (void)bot.client.write(Bot::ClientMessage{Bot::ClientMessage::Disconnect{}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool is_build = args.size() == 4 && args[3] == "build";
  const bool is_find = args.size() == 8 && args[3] == "find";
  if (!is_build && !is_find) {
    std::fprintf(stderr,
                 "usage: play_client ADDR FINGERPRINT SEED build\n"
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
    if (is_build) return build(bot);
    const BlockPos at{std::atoi(args[4].c_str()), std::atoi(args[5].c_str()),
                      std::atoi(args[6].c_str())};
    return find(bot, at, args[7]);
  } catch (const std::exception& e) {
    return fail(nullptr, e.what());
  }
}
