// The engine handle: start steps 12 to 21 after the world is prepared (certificate,
// identities, seed, mod-set digest, operators, shared state, runtime, endpoint, remote
// console, the "network" and "simulation" threads), and the way down (shutdown, stop, drop).
// Whatever a failing step leaves behind is released in reverse by the locals' destructors.
#include "server/handle/server_handle.h"

#include <pthread.h>

#include <atomic>
#include <utility>

#include "core/base/log.h"
#include "core/base/panic.h"
#include "net/runtime/runtime.h"
#include "net/transport/quic.h"
#include "server/endpoint/shared.h"
#include "server/handle/control_engine.h"
#include "server/handle/launch.h"
#include "server/handle/prepare.h"
#include "server/rcon/listener.h"
#include "server/sim/simulation.h"
#include "server/transport/endpoint.h"
#include "server/transport/gate.h"
#include "server/transport/serve.h"

namespace orrvik_server::handle {

namespace {

namespace ep = transport::endpoint;
namespace quic = transport::quic;
namespace log = orrvik_core::log;

/// What the engine's threads tell the handle, shared with them.
struct EngineWatch {
  std::atomic<bool> simulation_ended{false};   // the simulation ended before anyone asked
  std::atomic<bool> network_failed{false};     // an exception escaped the thread's body
  std::atomic<bool> simulation_failed{false};  // likewise
};

/// The endpoint's view of the simulation's tick counter.
class ControlTicks final : public ep::TickCounter {
 public:
  explicit ControlTicks(sim::Control control) : control_(std::move(control)) {}
  std::uint64_t ticks() const override { return control_->ticks.load(std::memory_order_relaxed); }

 private:
  sim::Control control_;
};

std::expected<std::thread, std::error_code> start_named_thread(
    const char* name, std::move_only_function<void()> body) {
  try {
    std::thread thread(std::move(body));
    // Named from here, so that the name is there once start returns.
    (void)::pthread_setname_np(thread.native_handle(), name);
    return thread;
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());  // the body went with the thread that never started
  }
}

/// Raises the stop flag and closes every connection: the accept loop then ends.
void close_engine(const sim::Control& control, quic::Endpoint& endpoint) {
  control->stop_scripts->store(true, std::memory_order_release);  // seen before `stop`
  control->stop.store(true, std::memory_order_release);
  endpoint.close(ep::kCloseCode, ep::kShuttingDown);
}

/// The absorption table as the fluid solver reads it.
fluid::Absorbers absorbers_of(const AbsorptionTable& table) {
  fluid::Absorbers out;
  out.reserve(table.size());
  for (const auto& slot : table) {
    if (!slot) {
      out.emplace_back();
      continue;
    }
    out.push_back(fluid::Absorber{slot->rate, slot->becomes, slot->fluid});
  }
  return out;
}

/// Everything the simulation thread owns from here on, taken out of `prepared`.
sim::Bundle bundle_of(Prepared& prepared, std::shared_ptr<ep::Shared> shared, sim::Control control,
                      std::uint64_t seed) {
  RuleTables& rules = prepared.rules;
  std::vector<orrvik_core::phys::Friction> second_physics;
  for (const auto& [id, friction] : rules.friction) second_physics.push_back({id, friction});
  return sim::Bundle{
      .pool = std::move(prepared.pool),
      .db = std::move(prepared.world.db),
      .world_lock = std::make_shared<WorldLock>(std::move(prepared.world.lock)),
      .domains = std::move(prepared.fluids.domains),
      .fluids = std::move(prepared.fluids.fluids),
      .light_tables =
          light::LightTables{std::move(rules.light_emission), std::move(rules.light_passage),
                             std::move(rules.light_falloff)},
      .fluid_materials = absorbers_of(prepared.absorption),
      .passable = std::move(rules.passable),
      .washes_away = std::move(rules.washes_away),
      .second_physics = std::move(second_physics),
      .host = std::move(prepared.mods.host),
      .shared = std::move(shared),
      .control = std::move(control),
      .start_seed = seed,
      .material_names = std::move(rules.names),
  };
}

}  // namespace

struct ServerHandle::State {
  std::filesystem::path world_path;
  SocketAddr local_addr;
  sim::Control control;
  quic::Endpoint endpoint;  // the network thread holds another handle
  std::shared_ptr<ep::Shared> shared;
  std::optional<std::thread> simulation;  // none once joined
  std::optional<std::thread> network;     // none once joined
  std::array<std::uint8_t, 32> fingerprint{};
  std::shared_ptr<EngineWatch> watch;
};

std::expected<ServerHandle, StartError> ServerHandle::start(const Settings& settings) {
  return start(settings, StartSeams{});
}

std::expected<ServerHandle, StartError> ServerHandle::start(const Settings& settings,
                                                            const StartSeams& seams) {
  if (!settings.stop_scripts) {  // every engine's scripts can be stopped
    Settings own = settings;
    own.stop_scripts = std::make_shared<std::atomic<bool>>(false);
    return start(own, seams);
  }
  const ThreadStarter start_thread = seams.start_thread ? seams.start_thread : start_named_thread;
  std::function<void(sim::Bundle)> simulation = seams.simulation;
  if (!simulation) {
    simulation = [](sim::Bundle bundle) { sim::simulation_main(std::move(bundle)); };
  }

  // Steps 1 to 11.
  auto prepared =
      prepare_world(settings, [](Host& host) -> WorldInitResult { return host.vm->world_init(); });
  if (!prepared) return std::unexpected(std::move(prepared).error());

  auto cert = load_certificate(settings);  // step 12
  if (!cert) return std::unexpected(std::move(cert).error());
  auto identities = load_identities(prepared->world.db);  // step 13
  if (!identities) return std::unexpected(std::move(identities).error());

  // Step 14. The seed the world already stores wins, so that what the shared state tells
  // clients (the join, the sky) is the world's real seed.
  sim::Control control;
  control->stop_scripts = settings.stop_scripts;
  const std::uint64_t seed = settle_seed(settings, prepared->world.db);
  ep::SharedSetup setup;
  fill_shared_setup(*prepared, setup);
  setup.mod_set_digest = mod_set_digest(setup.mod_list);
  setup.operators = parse_operators(settings.operators);

  // Step 15.
  setup.fingerprint = cert->fingerprint;
  setup.allowlist = settings.allowlist;
  setup.control = std::make_shared<ControlTicks>(control);
  setup.max_players = settings.max_players;
  setup.view_distance = settings.view_distance;
  setup.vertical_view_distance = settings.vertical_view_distance;
  auto shared = std::make_shared<ep::Shared>(std::move(setup), std::move(*identities));
  shared->seed.store(seed);
  auto watch = std::make_shared<EngineWatch>();

  // Step 16. One thread per processor the process may run on, each below the simulation
  // thread: when cores are short the tick runs first and the network takes what is left,
  // rather than the simulation waiting its turn behind every network thread.
  auto runtime =
      runtime::Runtime::start(runtime::kServerThreadName, 0,
                              seams.lower_network_priority ? runtime::ThreadPriority::Lower
                                                           : runtime::ThreadPriority::Normal);
  if (!runtime) {
    const auto* failed = runtime.error().get<runtime::runtime_error::Thread>();
    return std::unexpected(StartError::thread("network runtime", failed->code));
  }
  shared->raise_channels_on(runtime->handle());

  // Step 17.
  const auto bind_addr = quic::SocketAddr::parse(settings.bind_addr.text());
  if (!bind_addr) {
    return std::unexpected(StartError::transport(quic::TransportError::bind(
        settings.bind_addr.text(), std::make_error_code(std::errc::invalid_argument))));
  }
  auto bound = runtime->block_on(ep::bind(*bind_addr, *cert));
  if (!bound) return std::unexpected(StartError::transport(bound.error()));
  quic::Endpoint endpoint = std::move(*bound);
  const auto quic_local = endpoint.local_addr();
  const auto local_addr =
      quic_local ? SocketAddr::parse(quic_local->to_string()) : std::optional<SocketAddr>();
  if (!local_addr) {
    return std::unexpected(
        StartError::thread("network", std::make_error_code(std::errc::not_connected)));
  }

  if (settings.rcon) {  // step 18
    auto engine = std::make_shared<rcon::ControlEngine>(shared, control);
    auto context = std::make_shared<const rcon::RconContext>(
        rcon::RconContext{rcon::Token(settings.rcon->token), shared->mod_list, std::move(engine),
                          prepared->mods.host ? prepared->mods.host->vm->fault_notes() : nullptr});
    rcon::launch(runtime->handle(), settings.rcon->bind_addr, std::move(context));
  }

  // Step 19: from here the runtime lives in the network thread.
  auto gate = ep::ConnectionGate::make(ep::connection_cap(shared->peer_limits, shared->max_players),
                                       shared->peer_limits.handshakes_per_address);
  ep::ServeFn serve = ep::serve_fn(runtime->handle(), shared, gate);
  ep::StopFlag stopping = [control] { return control->stop.load(std::memory_order_acquire); };
  auto network = start_thread(
      "network", [runtime = std::move(*runtime), endpoint, stopping = std::move(stopping),
                  serve = std::move(serve), gate = std::move(gate), watch]() mutable {
        if (orrvik_core::panic::guard([&] {
              ep::network_main(std::move(runtime), std::move(endpoint), std::move(stopping),
                               std::move(serve), std::move(gate));
            })) {
          watch->network_failed.store(true, std::memory_order_release);
        }
      });
  if (!network) return std::unexpected(StartError::thread("network", network.error()));

  // Step 20. A simulation that ends before anyone asked takes the endpoint down with it,
  // so that the owner sees the engine stopping.
  auto simulation_thread = start_thread(
      "simulation", [bundle = bundle_of(*prepared, shared, control, seed),
                     simulation = std::move(simulation), watch, control, endpoint]() mutable {
        if (orrvik_core::panic::guard([&] { simulation(std::move(bundle)); })) {
          watch->simulation_failed.store(true, std::memory_order_release);
        }
        if (control->stop_asked.load(std::memory_order_acquire)) return;
        // Told before the stop flag goes up, so that whoever sees the flag sees why.
        watch->simulation_ended.store(true, std::memory_order_release);
        log::error(kStartTarget,
                   "the simulation ended while the server was running; the server "
                   "is shutting down");
        close_engine(control, endpoint);
      });
  if (!simulation_thread) {
    // Nothing may keep serving a world that no thread runs.
    control->stop_asked.store(true, std::memory_order_release);
    close_engine(control, endpoint);
    network->join();
    return std::unexpected(StartError::thread("simulation", simulation_thread.error()));
  }

  log::info(kStartTarget, "server listening", {{"local_addr", local_addr->text()}});  // step 21
  return ServerHandle(std::make_unique<State>(State{
      settings.world_path, *local_addr, std::move(control), std::move(endpoint), std::move(shared),
      std::move(*simulation_thread), std::move(*network), cert->fingerprint, std::move(watch)}));
}

ServerHandle::ServerHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServerHandle::ServerHandle(ServerHandle&& other) noexcept : state_(std::move(other.state_)) {}

ServerHandle::~ServerHandle() {
  if (state_ && (state_->network || state_->simulation)) (void)shutdown();
}

bool ServerHandle::shutdown() {
  State& s = *state_;
  s.control->stop_asked.store(true, std::memory_order_release);
  close_engine(s.control, s.endpoint);
  bool network_clean = true;
  bool simulation_clean = true;
  if (s.network) {
    s.network->join();
    s.network.reset();
    network_clean = !s.watch->network_failed.load(std::memory_order_acquire);
  }
  if (s.simulation) {
    s.simulation->join();
    s.simulation.reset();
    simulation_clean = !s.watch->simulation_failed.load(std::memory_order_acquire);
  }
  if (!network_clean) log::error(kStartTarget, "the network thread panicked");
  if (!simulation_clean) {
    log::error(kStartTarget, "the simulation thread panicked; the world may be inconsistent");
  }
  // A fault the thread survived, or a last save that did not complete (logged as it
  // happened), is no clean stop either.
  const bool saved = !s.control->ended_unclean.load(std::memory_order_acquire);
  return network_clean && simulation_clean && saved;
}

bool ServerHandle::stop(ServerHandle handle) {
  return handle.shutdown();
}

const std::filesystem::path& ServerHandle::world_path() const {
  return state_->world_path;
}

const SocketAddr& ServerHandle::local_addr() const {
  return state_->local_addr;
}

const sim::Control& ServerHandle::control() const {
  return state_->control;
}

const std::shared_ptr<transport::endpoint::Shared>& ServerHandle::shared() const {
  return state_->shared;
}

const std::array<std::uint8_t, 32>& ServerHandle::fingerprint() const {
  return state_->fingerprint;
}

bool ServerHandle::simulation_ended() const {
  return state_->watch->simulation_ended.load(std::memory_order_acquire);
}

bool ServerHandle::stopping() const {
  return state_->control->stop.load(std::memory_order_acquire);
}

}  // namespace orrvik_server::handle
