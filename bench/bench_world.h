// A world database in a fresh temporary directory for benchmarks, with eight registered
// materials ("bench:m0" to "bench:m7", runtime ids 2 to 9); removed when done.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/material.h"
#include "core/persist/schema.h"
#include "core/persist/world_db.h"

namespace orrvik_bench {

class BenchWorld {
 public:
  BenchWorld() {
    dir_ = std::filesystem::temp_directory_path() /
           ("orrvik_bench_world_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (int i = 0; i < 8; ++i) (void)registry_.register_name("bench:m" + std::to_string(i));
  }
  ~BenchWorld() { std::filesystem::remove_all(dir_); }
  BenchWorld(const BenchWorld&) = delete;
  BenchWorld& operator=(const BenchWorld&) = delete;

  /// Opens the world as the engine start-up does; aborts when it cannot.
  orrvik_core::persist::WorldDb open() {
    namespace persist = orrvik_core::persist;
    const auto path = dir_ / "world.sqlite";
    auto db =
        persist::WorldDb::from_connection(*persist::schema::open_connection(path), path, registry_);
    if (!db) std::abort();
    return std::move(*db);
  }

 private:
  std::filesystem::path dir_;
  orrvik_core::material::Registry registry_;
};

}  // namespace orrvik_bench
