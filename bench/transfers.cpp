// Content transfers. Slicing for one connection: next_slices over a file of random bytes
// and over one that compresses well, in raw bytes a second; each slice's frame must stay
// under the 262,144 bytes a ContentSlice may carry. Fetching: one client over loopback
// QUIC asks the real serve task for every file (in requests of at most 1,024 hashes) and
// decompresses each slice as it comes, in raw bytes a second from the request to the last
// slice; the serve task sends at most 2 slices of 196,608 bytes each 50 ms, so at most
// 7.5 MiB/s, and small files go at 2 a tick.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bench/loopback.h"
#include "bench/smoke.h"
#include "core/base/frame.h"
#include "core/modload/content.h"
#include "server/transport/transfers.h"

namespace bench_transfers {

namespace {

namespace fs = std::filesystem;
using orrvik_server::content::Transfers;

constexpr std::size_t kFileBytes = 8 * 1024 * 1024;
constexpr std::size_t kFrameLimit = 262'144;

/// An index holding the files `contents`, read from a folder of their own.
struct Folder {
  fs::path dir =
      fs::temp_directory_path() / ("orrvik_bench_transfers_" + std::to_string(::getpid()));
  orrvik_core::content::ContentIndex index;
  std::vector<orrvik_core::content::ContentHash> hashes;
  std::uint64_t bytes = 0;

  explicit Folder(const std::vector<std::string>& contents) {
    fs::create_directories(dir);
    for (std::size_t i = 0; i < contents.size(); ++i)
      std::ofstream(dir / ("file" + std::to_string(i) + ".png"), std::ios::binary) << contents[i];
    ok = index.add_mod_with("bench", dir, {}).has_value();
    for (std::size_t i = 0; ok && i < contents.size(); ++i) {
      const auto hash = index.hash_of("bench", "file" + std::to_string(i) + ".png");
      ok = hash.has_value();
      if (ok) hashes.push_back(*hash);
      bytes += contents[i].size();
    }
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool ok = false;
};

std::string random_bytes(std::size_t size = kFileBytes, std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

/// Text-like bytes: short words from a small vocabulary.
std::string compressible_bytes(std::size_t size = kFileBytes, std::uint32_t seed = 7) {
  static constexpr const char* kWords[] = {"stone ", "dirt ",       "water ", "torch ",
                                           "sand ",  "{\"x\": 1} ", "grass ", "0.25, "};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) out += kWords[rng() % std::size(kWords)];
  out.resize(size);
  return out;
}

void slice_all(benchmark::State& state, const std::string& bytes) {
  Folder file({bytes});
  if (!file.ok) {
    state.SkipWithError("could not index the file");
    return;
  }
  std::size_t largest = 0;
  for (auto _ : state) {
    Transfers transfers;
    transfers.request(file.hashes, file.index);
    while (transfers.has_queued()) {
      for (const auto& message : transfers.next_slices(file.index)) {
        const auto& slice =
            std::get<orrvik_core::proto::ServerMessage::ContentSlice>(message.value);
        largest = std::max(largest, slice.bytes.size());
        benchmark::DoNotOptimize(slice.bytes.data());
      }
    }
  }
  if (largest >= kFrameLimit) state.SkipWithError("a frame reached the message limit");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["largest_frame"] = static_cast<double>(largest);
}

void BM_NextSlicesRandom(benchmark::State& state) {
  slice_all(state, random_bytes());
}
BENCHMARK(BM_NextSlicesRandom)->Unit(benchmark::kMillisecond);

void BM_NextSlicesCompressible(benchmark::State& state) {
  slice_all(state, compressible_bytes());
}
BENCHMARK(BM_NextSlicesCompressible)->Unit(benchmark::kMillisecond);

/// Whole transfers to one client over loopback: each iteration a fresh connection (a
/// hash is granted once per connection) authenticates outside the timing, then asks for
/// every file and reads slices until each file's bytes are all there.
void fetch_all(benchmark::State& state, const std::vector<std::string>& contents) {
  namespace testing = orrvik_server::testing;
  using orrvik_core::proto::ServerMessage;
  Folder folder(contents);
  if (!folder.ok) {
    state.SkipWithError("could not index the files");
    return;
  }
  auto setup = orrvik_bench::bench_setup(8, 2, 1);
  setup.content = std::move(folder.index);
  orrvik_bench::LoopbackServer server(std::move(setup));
  const auto identity = testing::person(1);
  std::uint64_t wire = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::WireClient client(server.client_rt, server.address);
    const bool authenticated = client.authenticate(identity, "Ada");
    if (!authenticated) {
      state.SkipWithError("could not authenticate");
      return;
    }
    std::map<orrvik_core::proto::Bytes32, std::uint64_t> left;
    for (std::size_t i = 0; i < contents.size(); ++i) left[folder.hashes[i]] = contents[i].size();
    state.ResumeTiming();

    if (!client.request_content(folder.hashes)) {
      state.SkipWithError("could not ask for content");
      return;
    }
    std::size_t done = 0;
    while (done < left.size()) {
      auto message = client.read();
      if (!message) {
        state.SkipWithError("the connection ended before every file came");
        return;
      }
      const auto* slice = std::get_if<ServerMessage::ContentSlice>(&message->value);
      if (slice == nullptr) continue;
      const auto found = left.find(slice->hash);
      if (found == left.end() || slice->total - slice->offset > found->second) {
        state.SkipWithError("a slice of no file asked for, or past its end");
        return;
      }
      const auto raw = orrvik_core::persist::decompress_bounded(slice->bytes, found->second);
      if (!raw || (raw->empty() && found->second > 0)) {
        state.SkipWithError("a slice that does not decompress");
        return;
      }
      wire += slice->bytes.size();
      found->second -= raw->size();
      done += found->second == 0;
    }

    state.PauseTiming();
    (void)client.write(
        orrvik_core::proto::ClientMessage{orrvik_core::proto::ClientMessage::Disconnect{}});
    while (client.read()) {
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder.bytes));
  state.counters["wire_per_raw"] =
      static_cast<double>(wire) / static_cast<double>(state.iterations() * folder.bytes);
}

/// Large files: the serve task's pace of 2 slices a tick decides.
void BM_FetchLargeFiles(benchmark::State& state) {
  const std::size_t size = orrvik_bench::smoke_sized<std::size_t>(4 * 1024 * 1024, 400'000);
  const bool random = state.range(0) != 0;
  std::vector<std::string> files;
  for (std::uint32_t i = 0; i < 2; ++i)
    files.push_back(random ? random_bytes(size, 7 + i) : compressible_bytes(size, 7 + i));
  fetch_all(state, files);
}
BENCHMARK(BM_FetchLargeFiles)
    ->ArgName("random")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orrvik_bench::smoke_sized(3, 1))
    ->UseRealTime();

/// Many small files in one request: a slice each, 2 files a tick.
void BM_FetchSmallFiles(benchmark::State& state) {
  const std::size_t count = orrvik_bench::smoke_sized<std::size_t>(100, 4);
  std::vector<std::string> files;
  for (std::uint64_t i = 0; i < count; ++i) files.push_back(random_bytes(16 * 1024, 100 + i));
  fetch_all(state, files);
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FetchSmallFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orrvik_bench::smoke_sized(1, 1))
    ->UseRealTime();

}  // namespace

}  // namespace bench_transfers
