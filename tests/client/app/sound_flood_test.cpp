// A hostile server's sound flood against the whole client path: a scripted server over real
// QUIC sends one sound table of 1,024 entries naming 64 files of a minute of silence (each
// 22 MiB once decoded), the real session decodes them on its pool, and the in-world session
// takes them into a mixer it renders itself. What is held decoded stays within the shelf's
// bound, the process does not grow past a gibibyte, and the sounds that fit still play.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "client/app/app.h"
#include "client/audio/shelf.h"
#include "client/net/connection.h"
#include "core/base/frame.h"
#include "core/modload/content.h"
#include "core/script/hud_vm/hud_vm.h"
#include "tests/client/audio/sound_files.h"
#include "tests/client/net/scripted_server.h"
#include "tests/client/support/recording_renderer.h"
#include "tests/core/support/temp_dir.h"

namespace client::app {
namespace sound_flood_test {

using namespace std::chrono_literals;
namespace sm = orrvik_core::proto::server_message;
namespace cm = orrvik_core::proto::client_message;
using Hash = orrvik_core::proto::Bytes32;

constexpr std::size_t kEntries = 1024;
constexpr std::size_t kFiles = 64;
/// What the whole process may grow by while the flood is taken in.
constexpr std::size_t kMostGrowth = std::size_t{1} << 30;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(SoundFlood, ATableOf1024EntriesStaysWithinTheBoundAndWhatFitsStillPlays) {
  namespace files = audio::sound_files;
  // A minute of stereo silence at 48 kHz (made with libvorbisenc at quality -0.1): 6.9 KB as
  // Ogg, 22 MiB decoded.
  std::ifstream fixture(ORRVIK_FIXTURES "/sounds/flood/minute_of_silence.ogg", std::ios::binary);
  const files::Bytes minute{std::istreambuf_iterator<char>(fixture), {}};
  ASSERT_EQ(minute.size(), 6914u);
  std::vector<files::Bytes> bodies;
  std::vector<Hash> hashes;
  for (std::size_t i = 0; i < kFiles; ++i) {
    // Bytes after the last page make each file its own hash; the reader skips them.
    files::Bytes body = minute;
    files::put32(body, static_cast<std::uint32_t>(i));
    hashes.push_back(orrvik_core::content::hash_bytes(body));
    bodies.push_back(std::move(body));
  }
  std::vector<orrvik_core::proto::SoundDef> table;
  for (std::size_t i = 0; i < kEntries; ++i) {
    table.push_back({"m:s" + std::to_string(i), "m", hashes[i % kFiles], 1.0f, 0.0f});
  }

  orrvik_core::testing::TempDir dir;
  // Long enough that the flood's work on a loaded machine never idles the connection out.
  testing::ScriptedServer server{std::chrono::seconds(30)};
  const std::array<std::uint8_t, 32> seed{4, 5, 6};
  auto connection = net::Connection::open_with(
      server.at(), orrvik_core::identity::Identity::from_seed(seed), "tester",
      cache::ContentCache::open(dir.path() / "content").value(), std::nullopt, {},
      net::SessionSeams{});
  ASSERT_TRUE(connection) << connection.error().message();
  Seams seams;
  seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<HudVm>, std::string> {
    return std::unexpected("not in this test");
  };
  App app = App::with_seams({}, std::move(*connection),
                            std::make_unique<client::test::RecordingRenderer>(),
                            input::Bindings{}, std::move(seams));
  app.mixer = audio::mixer::Mixer::rendered(app.mixer.volumes, 48'000);
  server.authenticate();

  const std::size_t resident_before = resident_bytes();
  const auto started = std::chrono::steady_clock::now();
  server.send(sm::SoundTable{table});
  std::vector<Hash> asked = server.next_as<cm::ContentRequest>().hashes;
  EXPECT_EQ(asked.size(), kFiles);  // each file once, however many names share it
  for (std::size_t i = 0; i < kFiles; ++i) {
    const auto packed = orrvik_core::persist::compress_frame(bodies[i]).value();
    server.send(sm::ContentSlice{hashes[i], 0, bodies[i].size(), packed});
  }

  // Eleven files fit the bound; the session takes them in until the refusals are all in.
  const std::size_t fit = audio::kMaxDecodedSoundBytes / (2'880'000 * 2 * sizeof(float));
  std::size_t resident_most = 0;
  auto heard = std::chrono::steady_clock::now();
  const auto pump_until = [&](auto done, std::chrono::milliseconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until && !done();) {
      // The scripted server's connection ends after 3 s without a word.
      if (std::chrono::steady_clock::now() - heard > 500ms) {
        server.send(sm::TimeOfDay{0.5f});
        heard = std::chrono::steady_clock::now();
      }
      ASSERT_TRUE(app.pump_network());
      resident_most = std::max(resident_most, resident_bytes());
      std::this_thread::sleep_for(5ms);
    }
  };
  const auto refused = [&app] {
    return std::ranges::any_of(app.notices, [](const std::string& n) {
      return n.find("would take more than 256 MiB decoded") != std::string::npos;
    });
  };
  pump_until([&] { return app.sound_files.size() == fit && refused(); }, 30s);
  pump_until([] { return false; }, 300ms);  // anything still on its way comes in
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(app.sound_files.size(), fit);
  EXPECT_TRUE(refused());
  EXPECT_EQ(std::ranges::count_if(app.notices,
                                  [](const std::string& n) { return n.find("256 MiB") != n.npos; }),
            1);  // one notice for the table, not one per sound
  std::size_t held = 0;
  for (const auto& [hash, file] : app.sound_files) held += file.first->size() * sizeof(float);
  EXPECT_LE(held, audio::kMaxDecodedSoundBytes);
  EXPECT_LT(resident_most - std::min(resident_most, resident_before), kMostGrowth);

  // Every name of a kept file plays, from one copy of its frames.
  std::size_t playable = 0;
  for (const auto& sound : table) {
    if (!app.sound_files.contains(*sound.hash)) {
      EXPECT_EQ(app.mixer.sound(sound.sound_id), nullptr);
      continue;
    }
    ASSERT_NE(app.mixer.sound(sound.sound_id), nullptr);
    EXPECT_EQ(app.mixer.sound(sound.sound_id)->frames, app.sound_files.at(*sound.hash).first);
    ++playable;
  }
  EXPECT_EQ(playable, fit * (kEntries / kFiles));
  const auto kept = std::ranges::find_if(
      table, [&app](const auto& sound) { return app.sound_files.contains(*sound.hash); });
  ASSERT_NE(kept, table.end());
  EXPECT_TRUE(app.mixer.play(kept->sound_id, audio::mixer::Bus::Effects, {1.0f, 0.0f, 0.5f}));
  std::vector<float> block(2 * 512);
  app.mixer.render(block);
  EXPECT_EQ(app.mixer.playing().size(), 1u);

  std::printf("[ flood    ] %zu entries of %zu files: %zu held (%zu MiB), %zu MiB resident "
              "growth at most, %lld ms\n",
              kEntries, kFiles, app.sound_files.size(), held >> 20,
              (resident_most - std::min(resident_most, resident_before)) >> 20,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  std::move(app).shutdown();
}

}  // namespace sound_flood_test
}  // namespace client::app
