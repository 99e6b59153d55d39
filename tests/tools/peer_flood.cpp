// A hostile client for the peer-bounds end-to-end test of the `server` program, over real
// QUIC; it prints what it saw as figures, and the script measures the server beside it:
//   peer_flood ADDR FINGERPRINT silent COUNT SOURCES
//     opens COUNT connections, spread over SOURCES loopback addresses (127.0.0.2 on), that
//     never say Hello: every other one declares a 1 MiB frame and sends as much of it as
//     the server takes, the rest declare 1,000 bytes and send 999. Waits until each is
//     closed (60 s at most) and prints "silent opened O refused R closed C longest S",
//     S the longest any stayed open in seconds, then one line "reason N TEXT" per close
//     reason; exits 1 when any is still open.
//   peer_flood ADDR FINGERPRINT stall SEED
//     joins five players (keys from SEED, SEED+1, ...): four never read again while the
//     fifth says 12,000 lines of 500 bytes in chat and reads what it is sent; then each of
//     the four sends 70 frames of about 1 MiB (chat lines far over the limit). Prints
//     "stall flood S" (seconds the chat took), then for each of the four "stalled K closed
//     after S: REASON" (seconds after the flood ended); exits 1 when one is still open
//     after 90 s.
//   peer_flood ADDR FINGERPRINT keys COUNT SEED
//     joins and sends COUNT validly signed AddKey messages for fresh keys, reading every
//     answer; then asks for a view distance and waits for its answer. Prints "keys sent N
//     in S refused R", "refusal TEXT" (the first refusal) and "still in the world"; exits 1
//     when the connection ended or the view request went unanswered.
// ADDR is the server's address, FINGERPRINT its certificate's and SEED a key seed (64 hex
// digits each). Failures are explained on standard error.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "core/identity/identity.h"
#include "core/identity/keyset.h"
#include "core/proto/client.h"
#include "core/proto/server.h"
#include "net/runtime/runtime.h"
#include "net/transport/frame.h"
#include "net/transport/quic.h"
#include "tests/server/support/serve.h"
#include "tests/tools/seed.h"

namespace {

namespace quic = orrvik_server::transport::quic;
namespace frame = orrvik_server::transport::frame;
namespace proto = orrvik_core::proto;
using orrvik_server::runtime::Runtime;
using orrvik_server::testing::WireClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int fail(const std::string& why) {
  std::fprintf(stderr, "peer_flood: %s\n", why.c_str());
  return 1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The close reason's text as the peer gave it, or the error's own text.
std::string reason_of(const quic::ConnectionError& error) {
  if (const auto* closed = error.get<quic::connection_error::ApplicationClosed>())
    return closed->reason;
  return error.message();
}

/// Writes `bytes` as far as the peer takes them; stops at the first write that fails or
/// takes nothing within a second.
asio::awaitable<void> push(quic::SendStream& send, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto taken = co_await send.write_some_until(bytes, quic::Clock::now() + 1s);
    if (!taken || *taken == 0) co_return;
    bytes = bytes.subspan(*taken);
  }
}

/// A frame header declaring `length` bytes and `sent` bytes of payload.
std::vector<std::uint8_t> partial_frame(std::uint32_t length, std::size_t sent) {
  std::vector<std::uint8_t> bytes(4 + sent, 0x41);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return bytes;
}

// ---- silent ----

struct Silent {
  std::mutex mutex;  // guards the fields below
  std::size_t opened = 0, refused = 0, closed = 0, done = 0;
  double longest = 0;
  std::map<std::string, std::size_t> reasons;
};

asio::awaitable<void> silent_one(quic::Endpoint endpoint, quic::SocketAddr server,
                                 quic::ClientConfig config, bool declares_mib,
                                 std::shared_ptr<Silent> tally) {
  const auto finish = [&](auto&& change) {
    std::lock_guard lock(tally->mutex);
    change(*tally);
    ++tally->done;
  };
  auto connection = co_await endpoint.connect(server, config, quic::Clock::now() + 20s);
  if (!connection) {
    finish([&](Silent& t) {
      ++t.refused;
      ++t.reasons["refused: " + reason_of(connection.error())];
    });
    co_return;
  }
  const auto opened = Clock::now();
  {
    std::lock_guard lock(tally->mutex);
    ++tally->opened;
  }
  if (auto stream = connection->open_bi()) {
    const auto bytes = declares_mib ? partial_frame(1u << 20, (1u << 20) - 1)
                                    : partial_frame(1000, 999);
    co_await push(stream->send, bytes);
    const auto why = co_await connection->closed();
    finish([&](Silent& t) {
      ++t.closed;
      t.longest = std::max(t.longest, seconds_since(opened));
      ++t.reasons[reason_of(why)];
    });
    co_return;
  }
  const auto why = co_await connection->closed();
  finish([&](Silent& t) {
    ++t.closed;
    ++t.reasons[reason_of(why)];
  });
}

int silent(Runtime& runtime, quic::SocketAddr server, const orrvik_server::Fingerprint& pinned,
           std::size_t count, std::size_t sources) {
  // An endpoint (a port) for each: the server counts one attempt per address and port.
  std::vector<quic::Endpoint> endpoints;
  for (std::size_t i = 0; i < count; ++i) {
    const auto local = quic::SocketAddr::parse(fmt::format("127.0.0.{}:0", 2 + i % sources));
    auto endpoint = runtime.block_on(quic::Endpoint::client(*local));
    if (!endpoint) return fail(endpoint.error().message());
    endpoints.push_back(std::move(*endpoint));
  }
  auto config = orrvik_server::testing::pinned_client_config(pinned);
  config.idle_timeout = 60s;  // the server, not the client's idle timer, must end them
  auto tally = std::make_shared<Silent>();
  for (std::size_t i = 0; i < count; ++i) {
    runtime.handle().spawn(
        silent_one(endpoints[i], server, config, i % 2 == 0, tally));
  }
  const auto start = Clock::now();
  for (;;) {
    {
      std::lock_guard lock(tally->mutex);
      if (tally->done == count || seconds_since(start) > 60) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lock(tally->mutex);
  std::printf("silent opened %zu refused %zu closed %zu longest %.1f\n", tally->opened,
              tally->refused, tally->closed, tally->longest);
  for (const auto& [reason, n] : tally->reasons) std::printf("reason %zu %s\n", n, reason.c_str());
  std::fflush(stdout);
  return tally->done == count ? 0 : fail(fmt::format("{} connections still open", count - tally->done));
}

// ---- stall ----

/// Reads every frame until the stream ends, counting the chat lines.
asio::awaitable<void> drain(quic::RecvStream recv,
                            std::shared_ptr<std::atomic<std::size_t>> chats) {
  for (;;) {
    auto message = co_await frame::read<proto::ServerMessage>(recv);
    if (!message) co_return;
    if (std::holds_alternative<proto::ServerMessage::Chat>(message->value)) chats->fetch_add(1);
  }
}

orrvik_core::identity::Identity person(std::array<std::uint8_t, 32> seed, std::uint8_t n) {
  seed[31] = static_cast<std::uint8_t>(seed[31] + n);
  return orrvik_core::identity::Identity::from_seed(seed);
}

int stall(Runtime& runtime, quic::SocketAddr server, const orrvik_server::Fingerprint& pinned,
          std::array<std::uint8_t, 32> seed) {
  auto config = orrvik_server::testing::pinned_client_config(pinned);
  config.idle_timeout = 120s;  // the server, not the client's idle timer, must end them
  std::vector<std::unique_ptr<WireClient>> stalled;
  for (std::uint8_t i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<WireClient>(runtime, server, config));
    if (!stalled.back()->join(person(seed, i), fmt::format("stalled{}", i)))
      return fail("a stalled player could not join: " + stalled.back()->failure);
  }
  WireClient talker(runtime, server, config);
  if (!talker.join(person(seed, 4), "talker")) return fail("the talker could not join: " + talker.failure);
  auto heard = std::make_shared<std::atomic<std::size_t>>(0);
  // The task owns the stream: it may outlive the client's frame on this thread.
  runtime.handle().spawn(drain(std::move(talker.recv_stream()), heard));
  talker.write_from_task();

  // 12,000 lines of 500 bytes: more than the four's receive windows and the server's send
  // buffers for them hold. Once the talker heard most of them back, the broadcasts were
  // written to the four as far as they go.
  constexpr std::size_t kLines = 12'000;
  const auto flood = Clock::now();
  const std::string line(500, 'c');
  for (std::size_t i = 0; i < kLines; ++i) {
    if (!talker.write(proto::ClientMessage{proto::ClientMessage::Chat{line}}))
      return fail("the talker's chat failed");
    // Paced a little under the server's chat queue, so that the lines are broadcast.
    if (i % 200 == 199) std::this_thread::sleep_for(20ms);
  }
  while (heard->load() < kLines * 9 / 10 && seconds_since(flood) < 60)
    std::this_thread::sleep_for(20ms);
  std::printf("stall flood %.1f heard %zu\n", seconds_since(flood), heard->load());
  std::fflush(stdout);
  const auto flooded = Clock::now();

  // Chat lines far over the limit, 70 from each stalled player, each from a thread of its
  // own: a write waits while the server takes nothing, and fails once it is closed.
  std::vector<std::uint8_t> oversized;
  if (!frame::append(oversized, proto::ClientMessage{proto::ClientMessage::Chat{
                                    std::string((1u << 20) - 64, 'o')}}))
    return fail("the oversized chat did not encode");
  std::vector<std::thread> writers;
  for (auto& client : stalled) {
    writers.emplace_back([&oversized, client = client.get()] {
      for (int i = 0; i < 70 && client->write_bytes(oversized); ++i) {
      }
    });
  }

  std::vector<std::optional<double>> closed(stalled.size());
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < stalled.size(); ++i) {
      if (!closed[i] && !stalled[i]->is_open()) closed[i] = seconds_since(flooded);
      all = all && closed[i].has_value();
    }
    if (all || seconds_since(flooded) > 90) break;
    (void)talker.write(proto::ClientMessage{proto::ClientMessage::Chat{"still here"}});
    std::this_thread::sleep_for(100ms);
  }
  int status = 0;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    if (!closed[i]) {
      status = fail(fmt::format("stalled player {} still open after 90 s", i));
      continue;
    }
    std::printf("stalled %zu closed after %.1f: %s\n", i, *closed[i],
                reason_of(*stalled[i]->close_reason()).c_str());
  }
  for (auto& writer : writers) writer.join();
  std::printf("talker %s\n", talker.is_open() ? "still in the world" : "closed");
  std::fflush(stdout);
  return talker.is_open() ? status : fail("the talker was closed");
}

// ---- keys ----

struct KeyAnswers {
  std::atomic<std::size_t> refused = 0;
  std::atomic<std::size_t> caps = 0;  // ViewDistanceCap messages
  std::mutex mutex;                   // guards `first`
  std::string first;                  // the first refusal's text
};

asio::awaitable<void> count_answers(quic::RecvStream recv, std::shared_ptr<KeyAnswers> answers) {
  for (;;) {
    auto message = co_await frame::read<proto::ServerMessage>(recv);
    if (!message) co_return;
    if (const auto* bye = std::get_if<proto::ServerMessage::Disconnect>(&message->value)) {
      std::lock_guard lock(answers->mutex);
      if (answers->refused.fetch_add(1) == 0) answers->first = bye->reason.text();
    } else if (std::holds_alternative<proto::ServerMessage::ViewDistanceCap>(message->value)) {
      answers->caps.fetch_add(1);
    }
  }
}

int keys(Runtime& runtime, quic::SocketAddr server, const orrvik_server::Fingerprint& pinned,
         std::size_t count, std::array<std::uint8_t, 32> seed) {
  namespace keyset = orrvik_core::identity::keyset;
  const auto who = orrvik_core::identity::Identity::from_seed(seed);
  const auto uuid = who.uuid_as_root();
  std::vector<proto::ClientMessage> requests;
  requests.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto fresh = seed;
    fresh[0] ^= 0x5a;
    fresh[1] = static_cast<std::uint8_t>(i);
    fresh[2] = static_cast<std::uint8_t>(i >> 8);
    fresh[3] = static_cast<std::uint8_t>(i >> 16);
    const auto key = orrvik_core::identity::Identity::from_seed(fresh).public_key();
    const auto signature = who.sign(keyset::add_key_payload(uuid, key, std::nullopt));
    requests.push_back({proto::ClientMessage::AddKey{key.bytes(), std::nullopt,
                                                     proto::WireSignature{signature},
                                                     who.public_key().bytes()}});
  }

  // A real client's idle timer: a sanitized server under load can be slow to answer a flood.
  auto config = orrvik_server::testing::pinned_client_config(pinned);
  config.idle_timeout = 30s;
  WireClient client(runtime, server, config);
  if (!client.join(who, "keeper")) return fail("could not join: " + client.failure);
  auto answers = std::make_shared<KeyAnswers>();
  // The task owns the stream: it may outlive the client's frame on this thread.
  runtime.handle().spawn(count_answers(std::move(client.recv_stream()), answers));
  client.write_from_task();
  const auto start = Clock::now();
  for (const auto& request : requests) {
    if (!client.write(request)) return fail("an AddKey was not sent");
  }
  const std::size_t caps = answers->caps.load();
  (void)client.write(proto::ClientMessage{proto::ClientMessage::ViewDistance{1, 1}});
  while (answers->caps.load() == caps && client.is_open() && seconds_since(start) < 120)
    std::this_thread::sleep_for(20ms);
  const double took = seconds_since(start);
  {
    std::lock_guard lock(answers->mutex);
    std::printf("keys sent %zu in %.1f refused %zu\nrefusal %s\n", count, took,
                answers->refused.load(), answers->first.c_str());
  }
  if (!client.is_open()) return fail("the connection ended");
  if (answers->caps.load() == caps) return fail("the view request went unanswered");
  std::printf("still in the world\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return fail("usage: peer_flood ADDR FINGERPRINT silent|stall|keys ...");
  orrvik_core::log::init();
  const auto address = quic::SocketAddr::parse(args[0]);
  const auto fingerprint = orrvik_tools::parse_seed(args[1]);
  if (!address || !fingerprint) return fail("bad address or fingerprint");
  const orrvik_server::Fingerprint pinned{*fingerprint};
  auto runtime = Runtime::start("peer-flood", 2);
  if (!runtime) return fail(runtime.error().message());
  try {
    const std::string& mode = args[2];
    if (mode == "silent" && args.size() == 5)
      return silent(*runtime, *address, pinned, std::stoul(args[3]), std::stoul(args[4]));
    if (mode == "stall" && args.size() == 4) {
      const auto seed = orrvik_tools::parse_seed(args[3]);
      if (!seed) return fail("bad seed");
      return stall(*runtime, *address, pinned, *seed);
    }
    if (mode == "keys" && args.size() == 5) {
      const auto seed = orrvik_tools::parse_seed(args[4]);
      if (!seed) return fail("bad seed");
      return keys(*runtime, *address, pinned, std::stoul(args[3]), *seed);
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return fail("usage: peer_flood ADDR FINGERPRINT silent|stall|keys ...");
}
