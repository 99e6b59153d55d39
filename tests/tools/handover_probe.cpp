// A stand-in client for the hand-over tests, copied into root/current/ by them: it tries
// the hand-over, says that it started on its own, and with the argument "report-twice"
// reports a clean start, prints install.json, puts `failed_starts` 5 back into it and
// reports again.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client/handover.h"
#include "client/update/install_root.h"
#include "core/base/log.h"

int main(int argc, char** argv) {
  orrvik_core::log::init(orrvik_core::log::Output::Stdout);
  client::handover::hand_over_if_installed();
  std::printf("started on its own\n");
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "report-twice") == 0) {
    client::handover::report_started();
    if (const auto root = client::update::install_root()) {
      std::ifstream in(*root / "install.json", std::ios::binary);
      std::printf("%s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
      std::fflush(stdout);
      std::ofstream(*root / "install.json", std::ios::trunc) << R"({"failed_starts": 5})";
    }
    client::handover::report_started();
  }
  return 0;
}
