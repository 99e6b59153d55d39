// TEMPORARY test-only stand-in for the simulation thread's body, which is built on another
// branch: it holds the world until the stop flag is raised and then lets it go. Delete this
// file once the real body is on the branch (the two definitions would clash).
#include <chrono>
#include <thread>

#include "server/sim/simulation.h"

namespace orrvik_server::sim {

void simulation_main(Bundle bundle) {
  while (!bundle.control->stop.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace orrvik_server::sim
