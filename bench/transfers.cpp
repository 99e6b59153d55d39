// Content slicing for one connection: next_slices over a file of random bytes and over
// one that compresses well, in raw bytes a second; each slice's frame must stay under
// the 262,144 bytes a ContentSlice may carry.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <variant>

#include "core/modload/content.h"
#include "server/transport/transfers.h"

namespace {

namespace fs = std::filesystem;
using orrvik_server::content::Transfers;

constexpr std::size_t kFileBytes = 8 * 1024 * 1024;
constexpr std::size_t kFrameLimit = 262'144;

/// An index holding one file of `bytes`, read from a folder of its own.
struct OneFile {
  fs::path dir =
      fs::temp_directory_path() / ("orrvik_bench_transfers_" + std::to_string(::getpid()));
  orrvik_core::content::ContentIndex index;
  orrvik_core::content::ContentHash hash{};

  explicit OneFile(const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / "file.png", std::ios::binary) << bytes;
    ok = index.add_mod_with("bench", dir, {}).has_value();
    if (ok) hash = *index.hash_of("bench", "file.png");
  }
  ~OneFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool ok = false;
};

std::string random_bytes() {
  std::mt19937_64 rng(7);
  std::string out(kFileBytes, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

/// Text-like bytes: short words from a small vocabulary.
std::string compressible_bytes() {
  static constexpr const char* kWords[] = {"stone ", "dirt ",       "water ", "torch ",
                                           "sand ",  "{\"x\": 1} ", "grass ", "0.25, "};
  std::mt19937 rng(7);
  std::string out;
  out.reserve(kFileBytes + 16);
  while (out.size() < kFileBytes) out += kWords[rng() % std::size(kWords)];
  out.resize(kFileBytes);
  return out;
}

void slice_all(benchmark::State& state, const std::string& bytes) {
  OneFile file(bytes);
  if (!file.ok) {
    state.SkipWithError("could not index the file");
    return;
  }
  std::size_t largest = 0;
  for (auto _ : state) {
    Transfers transfers;
    const std::array<orrvik_core::proto::Bytes32, 1> hashes = {file.hash};
    transfers.request(hashes, file.index);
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

}  // namespace
