// Arbitrary bytes as the player's key file, and the other things that may stand at its
// path (nothing, a folder, a link to a file, a FIFO): never a crash or a hang; a key is
// read exactly when the file holds 32 bytes, and it is the identity of those bytes; any
// other file is refused with its size; nothing at the path is ever created or changed
// (the entropy source here always fails, so no new identity can be made).
//
// Input: byte 0 picks what stands at the path; the rest is the file's content.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/identity/identity.h"
#include "tests/fuzz/support/target.h"
#include "tests/fuzz/support/world.h"

namespace fuzz_key_file {

using namespace orrvik_core;
using orrvik_core::fuzzing::check;
namespace fs = std::filesystem;

enum Shape { kFile, kLink, kMissing, kFolder, kFifo, kShapes };

fs::path& folder() {
  static fs::path dir;
  return dir;
}

void remove_folder() {
  std::error_code ec;
  fs::remove_all(folder(), ec);
}

std::vector<std::uint8_t> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool no_entropy(std::span<std::uint8_t, identity::kSeedSize>) {
  return false;
}

void initialize() {
  folder() = fs::temp_directory_path() / ("orrvik_fuzz_key_file_" + std::to_string(::getpid()));
  fs::create_directories(folder());
  std::atexit(remove_folder);
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto shape = static_cast<Shape>(data[0] % kShapes);
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  const fs::path path = folder() / "identity.key";
  const fs::path target = folder() / "target.key";
  for (const fs::path& p : {path, target}) fs::remove_all(p);

  if (shape == kFile || shape == kLink) {
    std::ofstream(shape == kFile ? path : target, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (shape == kLink) fs::create_symlink(target, path);
  } else if (shape == kFolder) {
    fs::create_directory(path);
  } else if (shape == kFifo) {
    check(::mkfifo(path.c_str(), 0600) == 0);
  }

  const auto loaded = identity::Identity::load_or_create(path, no_entropy);
  switch (shape) {
    case kFile:
    case kLink:
      if (bytes.size() == identity::kKeyFileSize) {
        check(loaded.has_value());
        const std::span<const std::uint8_t, identity::kSeedSize> seed(bytes.data(),
                                                                      identity::kSeedSize);
        check(std::ranges::equal(loaded->seed(), seed));
        check(loaded->public_key() == identity::Identity::from_seed(seed).public_key());
      } else {
        const auto* refused =
            loaded ? nullptr : loaded.error().get<identity::identity_error::KeyFileSize>();
        check(refused != nullptr && refused->found == bytes.size());
      }
      check(contents(path) == bytes);
      break;
    case kMissing:
      check(!loaded.has_value() && loaded.error().is<identity::identity_error::Entropy>());
      check(!fs::exists(fs::symlink_status(path)));
      break;
    default:
      check(!loaded.has_value() && loaded.error().is<identity::identity_error::KeyFile>());
      break;
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("key_file", test_one_input, initialize);

}  // namespace fuzz_key_file
