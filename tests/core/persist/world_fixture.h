// Shared set-up of the world database tests: a fresh directory per test and helpers
// that open a world in it or poke at the file with a raw connection.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/world/material.h"
#include "core/persist/schema.h"
#include "core/persist/world_db.h"
#include "core/base/sqlite.h"

namespace orrvik_core::persist::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

class WorldFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("orrvik_world_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
            info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "world.sqlite";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  /// Opens the world in the test directory the way the start-up does.
  WorldResult<WorldDb> open_world() {
    auto conn = schema::open_connection(path_);
    if (!conn) return std::unexpected(WorldError(std::move(conn).error()));
    return WorldDb::from_connection(std::move(*conn), path_, registry_);
  }

  WorldDb open_ok() {
    auto db = open_world();
    EXPECT_TRUE(db.has_value()) << (db ? "" : format_error_chain(db.error()));
    return std::move(*db);
  }

  /// A plain connection to the test's file, for setting up or inspecting rows.
  sqlite::Connection raw() {
    auto conn = sqlite::Connection::open(path_, schema::kOpenFlags);
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }

  void exec(const std::string& sql) {
    auto conn = raw();
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  std::int64_t count(const std::string& sql) {
    auto conn = raw();
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_TRUE(st->step_row().has_value());
    return *st->column_int64(0);
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  material::Registry registry_;  // the engine's materials for the next open
};

}  // namespace orrvik_core::persist::testing
