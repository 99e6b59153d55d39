// The mods phase: which blocks get random ticks, the join, move and tick hooks in order,
// failures logged per mod, and the world lent to the mods while they run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/world/tick.h"
#include "server/domains/shared.h"
#include "server/ent/shared.h"
#include "tests/server/tick/mods_fixture.h"

namespace orrvik_server::tick {
namespace {

using orrvik_core::BlockValue;
using orrvik_core::Chunk;
using orrvik_core::block::Full;
using orrvik_core::block::MixedCells;
using orrvik_core::block::Partial;
using orrvik_core::proto::ServerMessage;
using orrvik_server::testing::player;
namespace ep = transport::endpoint;

// Grass has a random tick that notes where it ran; stone is registered without one.
constexpr const char* kRandomTickMod = R"(
local grass = game.register_block{id = "grass"}
game.register_block{id = "stone"}
game.register_random_tick("t:grass", function(e)
  note(e.x .. "," .. e.y .. "," .. e.z .. ":" .. e.material)
end)
)";

// Drives the mods phase over the fixture's world and predicts the random-tick notes it should
// cause. World, lease, services and VM are members of the fixture, so a test that calls run()
// several times sees the same state from one tick to the next.
class ModsPhaseTest : public testing::ModsTickTest {
 protected:
  // Needs a load_mod() or load_mods() first: `lua_` is null until start_vm() has set it.
  MaterialId block(const std::string& id) { return lua_->block_ids().at(id); }

  // `working` carries the joins and moves the phase is to report. Left at its default it has
  // neither, so only random ticks, tick hooks and queued service requests can have an effect.
  void run(std::uint64_t tick, Working working = {}) {
    Context c = context();
    mods_phase(c, world(), working, tick);
  }

  /// What the random-tick handler must have noted for the drawn blocks of `chunks`.
  std::string drawn(const std::vector<ChunkPos>& chunks, std::uint64_t tick, MaterialId grass) {
    // Draws the cells with the same core function, seed and tick that the phase is expected to
    // use, so the test fixes no positions of its own. The notes follow the order of `chunks` and
    // then the draw order. Joined by ";" they equal what seen() returns, so comparing the two
    // strings checks order and number as well as positions. A grass block of id 7 at (1, 2, 3)
    // gives "1,2,3:7".
    std::vector<std::string> notes;
    for (const ChunkPos& pos : chunks) {
      for (const BlockPos& b : orrvik_core::tick::random::cells(world().seed(), pos, tick)) {
        notes.push_back(fmt::format("{},{},{}:{}", b.x, b.y, b.z, grass));
      }
    }
    return fmt::format("{}", fmt::join(notes, ";"));
  }
};

// The chunk limit is checked through the exact text of the notes: a 513th chunk, a missing one or
// another order would each change the string.
TEST_F(ModsPhaseTest, RandomTicksReachTheDrawnBlocksOfTheFirst512OverworldChunksOnly) {
  load_mod(kRandomTickMod);
  const MaterialId grass = block("t:grass");
  // Stone is registered but has no handler, so it must be absent from the set that start_vm() read
  // back from the VM.
  ASSERT_EQ(random_materials_, std::set<MaterialId>{grass});
  // 513 overworld chunks, listed by x, then y, then z: the last one is left out.
  std::vector<ChunkPos> chunks;
  // 8 * 8 * 8 = 512 chunks, exactly the limit. The negative y values make the order cover signed
  // coordinates too.
  for (std::int32_t x = 0; x < 8; ++x) {
    for (std::int32_t y = -4; y < 4; ++y) {
      for (std::int32_t z = 0; z < 8; ++z) chunks.push_back({x, y, z});
    }
  }
  // x = 8 sorts behind every x in 0..7, which makes this the 513th chunk.
  chunks.push_back({8, 0, 0});
  ASSERT_EQ(chunks.size(), 513u);
  for (const ChunkPos& pos : chunks) chunk(pos, grass);
  // It shares its position with an overworld chunk, and the notes name no domain, so a tick here
  // would show up as surplus notes in seen().
  chunk({0, 0, 0}, grass, "nether");  // another domain: never ticked

  run(41);
  EXPECT_EQ(seen(), drawn({chunks.begin(), chunks.begin() + 512}, 41, grass));

  // The next tick draws other blocks.
  forget_seen();
  run(42);
  EXPECT_EQ(seen(), drawn({chunks.begin(), chunks.begin() + 512}, 42, grass));
}

// Whole and partial blocks of grass must reach the handler, while a block of mixed materials must
// not, even though nearly all of it is grass.
TEST_F(ModsPhaseTest, OnlyBlocksOfOneTickedMaterialBecomeCandidates) {
  load_mod(kRandomTickMod);
  const MaterialId grass = block("t:grass");
  const MaterialId stone = block("t:stone");
  // A single stone cell among the grass is enough to make the block mixed.
  MixedCells mixed{};
  mixed.cells.fill(grass);
  mixed.cells[0] = stone;
  struct Case {
    const char* what;
    BlockValue value;
    bool ticked;
  };
  const Case cases[] = {
      {"whole grass", BlockValue{Full{grass}}, true},
      {"partial grass", BlockValue{Partial{grass, 0b111}}, true},
      {"grass mixed with stone", BlockValue{mixed}, false},
      {"stone, without a handler", BlockValue{Full{stone}}, false},
      {"air", BlockValue{Full{0}}, false},
  };
  const ChunkPos pos{2, 0, -1};
  chunk(pos, 0);
  const std::uint64_t tick = 9;
  // Seed, chunk and tick stay the same for all cases, so the phase draws these same cells on each
  // run. The rest of the chunk is air and adds no notes.
  const auto cells = orrvik_core::tick::random::cells(world().seed(), pos, tick);
  for (const Case& c : cases) {
    // Overwrites each drawn cell, so nothing of the previous case's value is left where the phase
    // looks.
    for (const BlockPos& b : cells) put(b, c.value);
    forget_seen();
    run(tick);
    EXPECT_EQ(seen(), c.ticked ? drawn({pos}, tick, grass) : "") << c.what;
  }
}

// The expected text fixes the order: joins, then moves in the order they were queued, then the
// tick hook. The second move belongs to a player who was never added to the shared state, so it
// must leave no note.
TEST_F(ModsPhaseTest, JoinMoveAndTickHooksRunInOrderAndMovesOfGonePlayersAreNotReported) {
  load_mod(R"(
game.register_on_player_join(function(e) note("join " .. e.name .. " " .. e.player) end)
game.register_on_player_move(function(e)
  local from = e.from and (e.from.x .. "," .. e.from.y .. "," .. e.from.z) or "nowhere"
  note("move " .. e.domain .. " " .. from .. ">" .. e.x .. "," .. e.y .. "," .. e.z)
end)
game.register_on_tick(function() note("tick") end)
)");
  const PlayerUuid ann = player(1);
  const PlayerUuid gone = player(2);
  shared_->add_player(ann, {0, 1, 0});
  Working working;
  working.joins = {{"Ann", ann}};
  // The first move has no earlier position, which the hook sees as a nil `from` and notes as
  // "nowhere". The third one checks that the domain and negative coordinates get through.
  working.moves = {Move{"overworld", std::nullopt, ann, {0, 1, 0}},
                   Move{"overworld", BlockPos{0, 1, 0}, gone, {0, 2, 0}},
                   Move{"nether", BlockPos{0, 1, 0}, ann, {1, 1, -2}}};
  run(1, std::move(working));
  EXPECT_EQ(seen(), "join Ann " + hex(ann) + ";move overworld nowhere>0,1,0;" +
                        "move nether 0,1,0>1,1,-2;tick");
  // The world came back and the next tick calls the tick hook again.
  forget_seen();
  run(2);
  EXPECT_EQ(seen(), "tick");
}

// Each case lets a different hook be the first to fail. In the join case the move and tick hooks
// would raise too, but the mod is already disabled by then. The phase must return normally each
// time, with the mod listed as faulted.
TEST_F(ModsPhaseTest, FailingHooksAreLoggedPerModAndThePhaseGoesOn) {
  const std::string hooks = R"(
game.register_on_player_join(function(e) if e.name == "Bad" then error("no joins") end end)
game.register_on_player_move(function(e) error("no moves") end)
game.register_on_tick(function() error("no ticks") end)
)";
  struct Case {
    const char* failing;  // which hook fails first; the mod is disabled after it
    std::string message;
  };
  const Case cases[] = {
      {"join", "mod disabled after an on_player_join failure: "},
      {"move", "mod disabled after an on_player_move failure: "},
      {"tick", "mod disabled after a tick failure: "},
  };
  for (const Case& c : cases) {
    // Builds a new VM for each case. With the old one the mod would still be disabled from the
    // case before, and no hook would run.
    load_mod(hooks);
    const PlayerUuid ann = player(1);
    // The move hook is called only for players who are present, so without this the move case
    // could not fail.
    shared_->add_player(ann, {0, 1, 0});
    Working working;
    if (std::string_view(c.failing) == "join") working.joins = {{"Bad", ann}};
    // The tick case gets neither a join nor a move, which leaves the tick hook as the first to
    // raise.
    if (std::string_view(c.failing) != "tick") {
      working.moves = {Move{"overworld", std::nullopt, ann, {0, 1, 0}}};
    }
    orrvik_core::log::Capture log;
    run(1, std::move(working));
    EXPECT_EQ(log.count(c.message), 1u) << c.failing;
    // Stricter than the count above: the line must also be at error level and end with the mod's
    // id.
    EXPECT_EQ(failure_lines(log, c.message, "t"), 1u) << c.failing;
    EXPECT_EQ(lua_->faulted_mods(), std::vector<std::string>{"t"}) << c.failing;
  }
}

// A VM that only has tick hooks: records whether the world was lent while they ran.
class LendingVm final : public orrvik_server::testing::AirVm {
 public:
  explicit LendingVm(lease::Lease& lease) : lease_(lease) {}
  // Looks into the lease from inside the hook call, the moment when scripts would reach for the
  // world. The lock result and the optional behind it are both tested, so a failed lock counts as
  // not lent. The two failures returned let the test check that the phase logs more than the
  // first.
  std::expected<world::ModFailures, world::ScriptError> tick(std::uint32_t dt) override {
    auto slot = lease_.lent_world->lock();
    lent_during_tick = slot && (*slot)->has_value();
    ticks.push_back(dt);
    world::ModFailures failed;
    failed.push_back({"a", orrvik_core::script::vm::script_error::Runtime{"a", "on_tick", "x"}});
    failed.push_back({"b", orrvik_core::script::vm::script_error::Runtime{"b", "on_tick", "y"}});
    return failed;
  }

  bool lent_during_tick = false;
  // One entry for each call, so the size also tells how often the phase ran the tick hooks.
  std::vector<std::uint32_t> ticks;

 private:
  // Use it only from tick(): the fixture declares `lease_` after `generator_`, so at teardown the
  // lease is destroyed before the VM that refers to it.
  lease::Lease& lease_;
};

TEST_F(ModsPhaseTest, TheTickHooksRunOnceWithTheWorldLentAndEveryFailureIsLogged) {
  auto vm = std::make_unique<LendingVm>(lease_);
  // The generator takes ownership of the VM in the next line. This pointer stays valid as long as
  // `generator_` is not replaced.
  LendingVm* lending = vm.get();
  generator_ = std::make_unique<world::Generator>(std::move(vm));
  chunk({0, 0, 0}, stone_);
  orrvik_core::log::Capture log;
  run(3);
  EXPECT_TRUE(lending->lent_during_tick);
  // The hooks get the value 1 although the tick number is 3: the argument is a step, not the
  // tick's number.
  EXPECT_EQ(lending->ticks, std::vector<std::uint32_t>{1});
  EXPECT_EQ(log.count("mod disabled after a tick failure: "), 2u);
  EXPECT_EQ(failure_lines(log, "mod disabled after a tick failure: ", "a"), 1u);
  EXPECT_EQ(failure_lines(log, "mod disabled after a tick failure: ", "b"), 1u);
  // Taken back: the lease is empty and the world still holds its chunk.
  auto slot = lease_.lent_world->lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE((*slot)->has_value());
  EXPECT_NE(world().resident("overworld", {0, 0, 0}), nullptr);
}

// ---- What scripts queued in the world services ----

// Domain hooks that note each move and refuse while `refuse_exit` or `refuse_enter` is set.
constexpr const char* kDomainHooks = R"(
game.register_on_domain_exit(function(e)
  note("exit " .. e.entity .. " " .. e.from .. ">" .. e.to)
  if refuse_exit then return false end
end)
game.register_on_domain_enter(function(e)
  note("enter " .. e.entity .. " " .. e.from .. ">" .. e.to)
  if refuse_enter then return false end
end)
)";

// Tests in this class queue requests in the world services, as scripts would, and then run the
// phase to have them carried out.
class ModsServicesTest : public ModsPhaseTest {
 protected:
  void SetUp() override {
    ModsPhaseTest::SetUp();
    auto& registry = services_.domains->registry()->registry;
    // Both domains have to be registered before the freeze below. "t:cave" is entered by its own
    // name, while "t:ship" is instanced, so tests obtain one through create().
    ASSERT_TRUE(registry.register_domain("t:cave", orrvik_core::domain::Spec{}));
    ASSERT_TRUE(registry.register_domain("t:ship", {.position = std::nullopt, .instanced = true}));
    registry.freeze();
  }

  /// Runs `f` on the population under its write lock.
  template <class F>
  decltype(auto) on_population(F f) {
    // The lock is held until `f` has returned, so results should be values and not references into
    // the population. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    auto held = services_.population->write();
    EXPECT_TRUE(held.has_value());
    return f(**held);
  }
  /// A resting creature of mod "t" at world block (x, y, z).
  orrvik_core::ent::EntityId creature(double x, double y, double z) {
    orrvik_core::ent::Entity entity;
    entity.source = "t";
    entity.transform = orrvik_core::ent::Transform::from_world(x, y, z);
    return on_population([&](ent::Population& p) { return p.spawn(std::move(entity)); });
  }
  /// An online player with a body at (0, 1, 0) and the entity that mirrors it.
  orrvik_core::ent::EntityId online(const PlayerUuid& who) {
    shared_->add_player(who, {0, 1, 0});
    // Takes a copy, so the entity can be built from the body after the access to the bodies has
    // ended.
    const ep::PlayerSim body = shared_->bodies()->map.at(who);
    return on_population([&](ent::Population& p) {
      // The entity starts with a velocity of 0.5 along x, so the transfer test can tell that a
      // transfer brings it to rest.
      return p.sync_player(who, {body.chunk, body.position, 0, 0}, {0.5f, 0, 0}, 0, 0, false, 0,
                           {});
    });
  }
  std::string domain_of(orrvik_core::ent::EntityId id) {
    // Copies the name into a string while the lock is still held.
    return on_population([&](ent::Population& p) { return std::string(p.domain_of(id)); });
  }
  void set_global(const std::string& name, bool value) {
    // eval() puts "return" before its text, and a Lua assignment is not an expression, hence the
    // function that is called on the spot. It runs in the environment of mod "t", where the domain
    // hooks read these flags.
    eval("(function() " + name + " = " + (value ? "true" : "false") + " end)()");
  }
  // The exception leaves the block while the write guard is alive, so the guard is released during
  // unwinding, as when a holder fails halfway. The catch keeps the exception from ending the test.
  void poison_population() {
    try {
      auto held = services_.population->write();
      throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
  }
};

TEST_F(ModsServicesTest, ATransferMovesAPlayersBodyToAnotherDomain) {
  load_mod(kDomainHooks);
  const PlayerUuid ann = player(1);
  const auto id = online(ann);
  // This only queues the transfer. The hooks and the move itself come with the next run(), and the
  // destination has no space until then.
  ASSERT_TRUE(services_.entities->transfer(id, "t:cave", {20.5, 64.0, -3.25}));
  ASSERT_EQ(world().find_space("t:cave"), nullptr);

  run(1);
  const std::string move = std::to_string(id.value) + " overworld>t:cave";
  EXPECT_EQ(seen(), "exit " + move + ";enter " + move);
  EXPECT_EQ(domain_of(id), "t:cave");
  // A chunk is 16 blocks wide and a block is 3 cells. x = 20.5 lies in chunk 1, 4.5 blocks in,
  // which is cell 13.5. y = 64 is the start of chunk 4. z = -3.25 rounds down to chunk -1, 12.75
  // blocks in, which is cell 38.25.
  const ChunkPos chunk{1, 4, -1};
  const std::array<float, 3> cells{13.5f, 0.0f, 38.25f};
  on_population([&](ent::Population& p) {
    const auto* entity = p.get(id);
    // An ASSERT in a lambda leaves only the lambda; the test itself would go on with the checks
    // below.
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->transform.chunk, chunk);
    EXPECT_EQ(entity->transform.local, cells);
    EXPECT_EQ(entity->velocity, (orrvik_core::phys::Vec3{}));
  });
  // The body in the shared state is separate from the entity that mirrors it, so the transfer has
  // to update both.
  const ep::PlayerSim& body = shared_->bodies()->map.at(ann);
  EXPECT_EQ(body.domain, "t:cave");
  EXPECT_EQ(body.chunk, chunk);
  EXPECT_EQ(body.position, cells);
  EXPECT_EQ(body.velocity, (std::array<float, 3>{}));
  // The destination domain had no resident space: its chunk was made.
  EXPECT_NE(world().resident("t:cave", chunk), nullptr);
}

// The `hooks` column shows how far each transfer gets. One to the same domain is dropped before
// any hook, a refused exit keeps the enter hook from running, and an unusable position is rejected
// only after both hooks have agreed. The 60000 case shows that the limit itself is already out of
// range.
TEST_F(ModsServicesTest, DroppedTransfersLeaveTheEntityWhereItWasAndTellNobody) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::string to;
    std::array<double, 3> pos;
    bool refuse_exit, refuse_enter;
    const char* hooks;  // the hooks that ran, "" for none
  };
  const Case cases[] = {
      {"its own domain", "overworld", {1, 2, 3}, false, false, ""},
      {"exit refused", "t:cave", {1, 2, 3}, true, false, "exit"},
      {"enter refused", "t:cave", {1, 2, 3}, false, true, "exit;enter"},
      {"60000 up", "t:cave", {0, 60000, 0}, false, false, "exit;enter"},
      {"below -60000", "t:cave", {0, 0, -60000.5}, false, false, "exit;enter"},
      {"not a number", "t:cave", {kNan, 0, 0}, false, false, "exit;enter"},
      {"infinite", "t:cave", {0, -kInf, 0}, false, false, "exit;enter"},
  };
  load_mod(kDomainHooks);
  for (const Case& c : cases) {
    // A new creature for each case, so no case depends on where an earlier one left its entity.
    const auto id = creature(1.5, 2, 3.5);
    const orrvik_core::ent::Transform before = orrvik_core::ent::Transform::from_world(1.5, 2, 3.5);
    ASSERT_TRUE(services_.entities->transfer(id, c.to, c.pos)) << c.name;
    // Globals of the mod last from case to case, so both flags are set each time, also when they
    // are false.
    set_global("refuse_exit", c.refuse_exit);
    set_global("refuse_enter", c.refuse_enter);
    forget_seen();
    orrvik_core::log::Capture log;
    run(1);
    const std::string move = std::to_string(id.value) + " overworld>" + c.to;
    std::string hooks;
    // "exit" and "exit;enter" both begin with "exit", but only the second ends with "enter". The
    // empty string matches neither and leaves the expected text empty.
    if (std::string_view(c.hooks).starts_with("exit")) hooks = "exit " + move;
    if (std::string_view(c.hooks).ends_with("enter")) hooks += ";enter " + move;
    EXPECT_EQ(seen(), hooks) << c.name;
    EXPECT_EQ(domain_of(id), "overworld") << c.name;
    on_population([&](ent::Population& p) { EXPECT_EQ(p.get(id)->transform, before) << c.name; });
    EXPECT_TRUE(log.lines().empty()) << c.name;
    EXPECT_TRUE(shared_->take_entity_messages(player(1)).empty()) << c.name;
  }
  // Checked after all cases: a dropped transfer must not create a space for its destination
  // either.
  EXPECT_EQ(world().find_space("t:cave"), nullptr);
}

// No mod is loaded here, so this also shows that the phase delivers queued messages when there are
// no hooks to call.
TEST_F(ModsServicesTest, SelectionsAndChangedAbilitiesReachTheirPlayersOnce) {
  const PlayerUuid ann = player(1);
  online(ann);
  run(1);
  // Joined: the abilities go out once.
  auto first = shared_->take_entity_messages(ann);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ServerMessage::Abilities>(first[0].value));
  run(2);
  EXPECT_TRUE(shared_->take_entity_messages(ann).empty());

  // Two selections in one tick are both delivered, in order, instead of the later one replacing
  // the earlier. The changed abilities follow them.
  ASSERT_TRUE(services_.entities->select_slot(ann, 4));
  ASSERT_TRUE(services_.entities->select_slot(ann, 7));
  ASSERT_TRUE(services_.entities->set_abilities(
      ann, orrvik_core::ent::access::Abilities{.fly = true, .speed = 2, .gravity = 1}));
  run(3);
  const auto messages = shared_->take_entity_messages(ann);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], ServerMessage{ServerMessage::SelectedSlot{4}});
  EXPECT_EQ(messages[1], ServerMessage{ServerMessage::SelectedSlot{7}});
  const auto* abilities = std::get_if<ServerMessage::Abilities>(&messages[2].value);
  ASSERT_NE(abilities, nullptr);
  EXPECT_TRUE(abilities->abilities.fly);
  run(4);
  EXPECT_TRUE(shared_->take_entity_messages(ann).empty());
}

// destroy() only records the wish, and the phase carries it out if the domain is empty. A refused
// request is dropped, so the domain outlives the player's departure until destroy() is called
// again.
TEST_F(ModsServicesTest, ADoomedDomainWithAPlayerInItStaysUntilAskedAgainAfterHeLeaves) {
  domains::Shared& domains = *services_.domains;
  const auto ship = domains.create("t:ship", "crewed");
  ASSERT_TRUE(ship);
  const PlayerUuid ann = player(1);
  shared_->add_player(ann, {0, 1, 0});
  // Only the player's body is moved, and no entity is spawned for it. That is why the log line
  // reports no bodies but one player.
  shared_->bodies()->map.at(ann).domain = *ship;
  ASSERT_TRUE(domains.destroy(*ship));
  {
    orrvik_core::log::Capture log;
    run(1);
    EXPECT_TRUE(log.contains("a domain was not destroyed; something is still in it domain=" +
                             *ship + " bodies=0 players=1"));
    EXPECT_TRUE(domains.exists(*ship));
  }
  // Not kept: the next tick does nothing until a script asks again.
  shared_->bodies()->map.at(ann).domain = "overworld";
  run(2);
  EXPECT_TRUE(domains.exists(*ship));
  ASSERT_TRUE(domains.destroy(*ship));
  run(3);
  EXPECT_FALSE(domains.exists(*ship));
}

// Nothing was spawned, so the 1 in the log line is not a real count. A population that cannot be
// read is treated as occupied, because its contents are unknown and destroying the domain could
// remove something still in it.
TEST_F(ModsServicesTest, AnUnreadablePopulationKeepsADoomedDomainAsOccupied) {
  domains::Shared& domains = *services_.domains;
  const auto ship = domains.create("t:ship", "empty");
  ASSERT_TRUE(ship);
  ASSERT_TRUE(domains.destroy(*ship));
  poison_population();
  orrvik_core::log::Capture log;
  run(1);
  EXPECT_TRUE(domains.exists(*ship));
  EXPECT_TRUE(log.contains("a domain was not destroyed; something is still in it domain=" + *ship +
                           " bodies=1 players=0"));
}

}  // namespace
}  // namespace orrvik_server::tick
