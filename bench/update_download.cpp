// An archive of 256 MiB downloaded over loopback HTTPS as the update service fetches it:
// the rise in peak resident memory (the body is held once, with at most 8 MiB reserved
// before its bytes arrive) and the transfer rate.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/smoke.h"
#include "client/update/update.h"
#include "tests/client/support/https_fixture.h"

namespace bench_update_download {

namespace {

namespace fs = std::filesystem;
using namespace client::update;

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void BM_Download256MiB(benchmark::State& state) {
  const std::size_t size = orrvik_bench::smoke_sized<std::size_t>(256u << 20, 1u << 20);
  const fs::path folder =
      fs::temp_directory_path() / ("orrvik_bench_update_" + std::to_string(::getpid()));
  orrvik_test::HttpsFixture server(folder);
  {
    // Written a piece at a time, so the file's bytes never count in this process's peak.
    std::ofstream out(folder / "archive", std::ios::binary);
    const std::string piece(1 << 20, 'z');
    for (std::size_t done = 0; done < size; done += piece.size()) {
      out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - done)));
    }
  }
  Config config;
  config.version = "0.4.2";
  config.ca_file = server.ca_file().string();
  const std::string url = server.url("files", "archive");
  const std::size_t reserve = std::min<std::size_t>(size, kReserveBytes);

  const double before = peak_rss_mib();
  std::size_t capacity = 0;
  for (auto _ : state) {
    auto body = fetch(config, url, size, Budget::archive(size), reserve);
    if (!body || body->size() != size) {
      state.SkipWithError("download");
      break;
    }
    capacity = body->capacity();
  }
  state.counters["peak_rss_rise_MiB"] = peak_rss_mib() - before;
  state.counters["body_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["capacity_MiB"] = static_cast<double>(capacity) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  std::error_code ec;
  fs::remove_all(folder, ec);
}
BENCHMARK(BM_Download256MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

}  // namespace bench_update_download
