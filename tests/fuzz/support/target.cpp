// The one libFuzzer entry of the fuzz program: picks the target named by the program's own
// file name (fuzz_<name>) and hands it every input.
#include "tests/fuzz/support/target.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace orrvik_core::fuzzing {
namespace {

struct Target {
  std::string_view name;
  TestOneInput test;
  Initialize initialize;
};

// Filled by the targets' static initialisers, before LLVMFuzzerInitialize runs.
std::vector<Target>& targets() {
  static std::vector<Target> all;
  return all;
}

const Target* chosen = nullptr;

}  // namespace

bool add_target(std::string_view name, TestOneInput test, Initialize initialize) {
  targets().push_back({name, test, initialize});
  return true;
}

}  // namespace orrvik_core::fuzzing

using orrvik_core::fuzzing::targets;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  constexpr std::string_view kPrefix = "fuzz_";
  const std::string program =
      *argc > 0 ? std::filesystem::path((*argv)[0]).filename().string() : std::string();
  const std::string_view name =
      program.starts_with(kPrefix) ? std::string_view(program).substr(kPrefix.size()) : "";
  for (const auto& target : targets()) {
    if (target.name != name) continue;
    orrvik_core::fuzzing::chosen = &target;
    if (target.initialize) target.initialize();
    return 0;
  }
  std::fprintf(stderr, "%s: not a fuzz target; run it as one of:\n", program.c_str());
  for (const auto& target : targets()) {
    std::fprintf(stderr, "  fuzz_%.*s\n", static_cast<int>(target.name.size()), target.name.data());
  }
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return orrvik_core::fuzzing::chosen->test(data, size);
}
