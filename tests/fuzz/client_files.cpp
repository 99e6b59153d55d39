// Arbitrary bytes as the client's own files, `client.toml`, `bindings.toml` and
// `worlds.toml`, each read through its real reader from a file: never a crash, a hang or a
// huge allocation. What one reader accepts is saved and read back to the same value.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "client/config/config.h"
#include "client/input/bindings.h"
#include "client/launcher/library.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_client_files {

namespace fs = std::filesystem;

/// A folder of this process for the files of one input, removed when the process exits.
struct Folder {
  fs::path path =
      fs::temp_directory_path() / ("orrvik-fuzz-client-files-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& folder() {
  static const Folder made;
  return made.path;
}

void write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const fs::path input = folder() / "input.toml";
  const fs::path again = folder() / "again.toml";
  write(input, data, size);

  if (auto config = client::config::Config::load(input)) {
    if (config->validate(input) && config->save(again)) {
      auto read = client::config::Config::load(again);
      if (!read || *read != *config) std::abort();
    }
  }
  if (auto bindings = client::input::Bindings::load_or_default(input)) {
    if (bindings->save(again)) {
      auto read = client::input::Bindings::load_or_default(again);
      if (!read || *read != *bindings) std::abort();
    }
  }
  if (auto library = client::launcher::Library::load(input)) {
    if (library->save(again)) {
      auto read = client::launcher::Library::load(again);
      if (!read || read->world != library->world) std::abort();
    }
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("client_files", test_one_input);

}  // namespace fuzz_client_files
