// Mod loading costs: scanning a mods directory of 200 mods and resolving them into a load
// order, and indexing a 100 MB mod for clients next to the raw BLAKE3 of the same bytes
// (the index should stay within 1.2x of the hash alone).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/modload/content.h"
#include "core/base/hash.h"
#include "core/modload/manifest.h"
#include "core/modload/resolve.h"

namespace bench_mods {

namespace {

namespace fs = std::filesystem;
using namespace orrvik_core;

constexpr int kMods = 200;
constexpr std::size_t kContentFiles = 10;
constexpr std::size_t kContentFileBytes = 10'000'000;  // 10 files: 100 MB

/// A temporary directory that lives for the whole program.
class BenchDir {
 public:
  explicit BenchDir(std::string_view name)
      : path_(fs::temp_directory_path() / fmt::format("orrvik_bench_{}_{}", name, ::getpid())) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~BenchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

  void write(const fs::path& relative, std::string_view bytes) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream out(path_ / relative, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  fs::path path_;
};

/// 200 mods, each depending on one or two earlier ones, with an option and a theme here
/// and there; every tenth is a reference mod.
const BenchDir& mods_dir() {
  static const BenchDir dir = [] {
    BenchDir d("mods");
    for (int i = 0; i < kMods; ++i) {
      std::string toml = fmt::format(
          "id = \"mod_{:03}\"\nname = \"Mod {}\"\nversion = \"1.{}.0\"\n"
          "description = \"a generated mod\"\nreference = {}\n",
          i, i, i, i % 10 == 0 ? "true" : "false");
      if (i > 0) {
        toml += fmt::format("depends = [\"mod_{:03} ^1.0\"", i - 1);
        if (i > 2) toml += fmt::format(", \"mod_{:03} >=1.0, <2.0\"", i / 2);
        toml += "]\n";
      }
      toml += "optional_depends = [\"absent\"]\n";
      toml += "[[world_option]]\nid = \"size\"\nname = \"Size\"\noptions = [\"small\", \"large\"]\n";
      if (i % 7 == 0) toml += "[theme]\nfont = \"fonts/a.ttf\"\n[theme.colours]\ntext = \"#112233\"\n";
      d.write(fmt::format("dir_{:03}/mod.toml", kMods - i), toml);
      d.write(fmt::format("dir_{:03}/init.lua", kMods - i), "-- nothing\n");
    }
    return d;
  }();
  return dir;
}

void BM_ScanAndResolve200Mods(benchmark::State& state) {
  const fs::path path = mods_dir().path();
  for (auto _ : state) {
    auto mods = modload::manifest::scan_directory(path);
    if (!mods || mods->size() != kMods) {
      state.SkipWithError("scan failed");
      return;
    }
    auto set = modload::resolve::resolve(*mods);
    if (!set || set->mods.size() != kMods) {
      state.SkipWithError("resolve failed");
      return;
    }
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_ScanAndResolve200Mods)->Unit(benchmark::kMillisecond);

/// The bytes of the big mod's files, and the mod on disk.
struct BigMod {
  BenchDir dir{"bigmod"};
  std::vector<std::string> files;
};

const BigMod& big_mod() {
  static const BigMod mod = [] {
    BigMod m;
    std::mt19937_64 rng(7);
    for (std::size_t f = 0; f < kContentFiles; ++f) {
      std::string bytes(kContentFileBytes, '\0');
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t word = rng();
        std::memcpy(bytes.data() + i, &word, 8);
      }
      m.dir.write(fmt::format("textures/t{}.png", f), bytes);
      m.files.push_back(std::move(bytes));
    }
    return m;
  }();
  return mod;
}

void BM_IndexMod100MB(benchmark::State& state) {
  const BigMod& mod = big_mod();
  for (auto _ : state) {
    content::ContentIndex index;
    auto digest = index.add_mod_with("big", mod.dir.path(), {});
    if (!digest) {
      state.SkipWithError("indexing failed");
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kContentFiles * kContentFileBytes);
}
BENCHMARK(BM_IndexMod100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// BLAKE3 alone over the same bytes, already in memory: the floor for indexing.
void BM_RawBlake3100MB(benchmark::State& state) {
  const BigMod& mod = big_mod();
  for (auto _ : state) {
    for (const std::string& file : mod.files) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
      benchmark::DoNotOptimize(identity::labelled_hash("", {data, file.size()}));
    }
  }
  state.SetBytesProcessed(state.iterations() * kContentFiles * kContentFileBytes);
}
BENCHMARK(BM_RawBlake3100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace bench_mods
