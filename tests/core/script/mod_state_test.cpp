// Mod state from Lua: `game.storage`, `game.plans` and the container functions over
// fakes of their services: how values cross, the exact texts raised, the answers without
// a world and with a poisoned slot, plan summaries and refusal reasons, one-based
// container slots and the reading order of the two transfers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rules/plan_access.h"
#include "core/world/storage_access.h"
#include "present_fixture.h"

namespace orrvik_core::script {
namespace {

using inventory::Stack;
using inventory::StackShape;
using testing::PresentFixture;

// Every mod's keys in one ordered map, as the service keeps them.
struct MapStorage : storage::Access {
  // Evaluates Lua expressions in a mod and compares both the answer, as text, and what reached the
  // service behind it. The three fakes stand in for the storage, plan and container services;
  // `attach_state` hands them to the VM, and the tests keep the same shared objects so that they
  // can set the next answer or read the recorded calls. A test that never attaches them sees the
  // answers given without a world. Attaching must come before the first call meant to reach a
  // fake, and poisoning a slot comes last, since its service cannot be used afterwards.
  std::map<std::pair<std::string, std::string>, storage::Value> values;  // (mod, key)
  std::optional<storage::QuotaExceeded> refusal;  // every set's answer, when present
  // The map owns its strings, so the views are copied into a key before the lookup. A key that is
  // missing, or that belongs to another mod, gives no value.
  std::optional<storage::Value> get(std::string_view mod, std::string_view key) override {
    auto found = values.find({std::string(mod), std::string(key)});
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, storage::QuotaExceeded> set(std::string_view mod, std::string_view key,
                                                  std::optional<storage::Value> value) override {
    // Checked before the map is touched, so a refused set neither writes nor erases.
    if (refusal) return std::unexpected(*refusal);
    // A set without a value removes the key, and removing a key that is not there still succeeds.
    if (value)
      values[{std::string(mod), std::string(key)}] = *std::move(value);
    else
      values.erase({std::string(mod), std::string(key)});
    return {};
  }
  // Answers whether a value would fit without storing it. The size is ignored here: `refusal`
  // alone decides, so this and `set` cannot disagree.
  std::expected<void, storage::QuotaExceeded> room(std::string_view, std::string_view,
                                                   std::uint64_t) override {
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  std::vector<std::string> keys(std::string_view mod, std::string_view prefix) override {
    std::vector<std::string> out;
    // The map is ordered by mod and then by key, so one mod's keys come out sorted by their bytes,
    // which is the order the tests expect.
    for (const auto& [at, value] : values)
      if (at.first == mod && at.second.starts_with(prefix)) out.push_back(at.second);
    return out;
  }
};

// Plans kept per (mod, name); a capture answers `captured`; stamps are recorded.
struct FakePlans : plan::Access {
  // A box of one cell with nothing in it, so a capture succeeds until a test puts another plan or
  // an error here.
  std::expected<plan::Plan, plan::PlanError> captured = plan::Plan{{1, 1, 1}, {}, {}};
  std::vector<std::string> asked;  // "capture <domain> x,y,z x,y,z", "stamp <domain> x,y,z"
  bool saves = true;
  bool stamps = true;
  std::map<std::pair<std::string, std::string>, plan::Plan> stored;

  // The corners and the domain are only recorded. The answer is `captured` whatever was asked, so
  // the record is the one proof of what crossed from Lua.
  std::expected<plan::Plan, plan::PlanError> capture(std::string_view domain, BlockPos a,
                                                     BlockPos b) override {
    asked.push_back(
        fmt::format("capture {} {},{},{} {},{},{}", domain, a.x, a.y, a.z, b.x, b.y, b.z));
    return captured;
  }
  // Saving under a name already in use replaces the plan. With `saves` false nothing is stored, so
  // a later load finds no plan.
  bool save(std::string_view mod, std::string_view name, const plan::Plan& plan) override {
    if (saves) stored[{std::string(mod), std::string(name)}] = plan;
    return saves;
  }
  std::optional<plan::Plan> load(std::string_view mod, std::string_view name) override {
    auto found = stored.find({std::string(mod), std::string(name)});
    if (found == stored.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> names(std::string_view mod) override {
    std::vector<std::string> out;
    for (const auto& [at, plan] : stored)
      if (at.first == mod) out.push_back(at.second);
    return out;
  }
  // `erase` returns how many entries it removed, so the first forget of a name answers true and a
  // second one false.
  bool forget(std::string_view mod, std::string_view name) override {
    return stored.erase({std::string(mod), std::string(name)}) > 0;
  }
  // The record ends with the number of entries in the plan, as in `stamp overworld 1,2,3 2`, which
  // shows that the stored plan was loaded and passed on.
  bool stamp(std::string_view domain, BlockPos at, plan::Plan plan) override {
    asked.push_back(
        fmt::format("stamp {} {},{},{} {}", domain, at.x, at.y, at.z, plan.entries.size()));
    return stamps;
  }
  bool stamp_schematic(std::string_view, BlockPos, std::vector<plan::StampBlock>) override {
    return false;
  }
};

// One 27-slot chest "c" with stacks in slots 2 and 27 (0-based 1 and 26); every call
// recorded as "<op> <name> <0-based slot or -> <material> <units>".
struct FakeContainers : inventory::Containers {
  // Written by `ensure`, `give` and `take`, in the order they are called.
  std::vector<std::string> calls;
  // One holder is enough for all names, because only `c` can be opened.
  std::optional<identity::PlayerUuid> held;
  static std::string slot_text(std::optional<std::uint32_t> slot) {
    return slot ? std::to_string(*slot) : "-";
  }
  // Answers false for `c`, which already exists, and true for another name. No container is made:
  // `slots` goes on knowing only `c`.
  bool ensure(std::string_view name, std::uint32_t slots) override {
    calls.push_back(fmt::format("ensure {} {}", name, slots));
    return name != "c";
  }
  bool open(std::string_view name, const identity::PlayerUuid& player) override {
    // The player who already holds the chest may open it again; another player is refused until it
    // is closed.
    if (name != "c" || (held && *held != player)) return false;
    held = player;
    return true;
  }
  bool close(std::string_view, const identity::PlayerUuid& player) override {
    // Only the current holder can close, so a stranger's close leaves the holder in place.
    if (!held || *held != player) return false;
    held.reset();
    return true;
  }
  // Built anew at each call, so gives, takes and removals never change what is listed. An unknown
  // name gives an empty list rather than 27 empty slots.
  std::vector<std::optional<Stack>> slots(std::string_view name) override {
    if (name != "c") return {};
    std::vector<std::optional<Stack>> out(27);
    out[1] = Stack::of(2, 27);
    // Index 26 is the last of the 27, and its cut shape has the mask 0x7, which Lua sees as slot
    // 27 with shape 7.
    out[26] = Stack::of(2, 9, StackShape::cut(0x7));
    return out;
  }
  std::uint32_t give(std::string_view name, std::optional<std::uint32_t> slot,
                     Stack stack) override {
    calls.push_back(
        fmt::format("give {} {} {} {}", name, slot_text(slot), stack.material, stack.units));
    // One less than was given, so 27 units answer 26 and the test can tell that this result, not
    // the amount asked, reaches Lua. A stack needs at least one unit here, as 0 would wrap round.
    return stack.units - 1;
  }
  std::uint32_t take(std::string_view name, std::optional<std::uint32_t> slot, const Stack& kind,
                     std::uint32_t units) override {
    calls.push_back(fmt::format("take {} {} {} {}", name, slot_text(slot), kind.material, units));
    // Half of what was asked, so 10 units answer 5 and 0 units answer 0.
    return units / 2;
  }
  // A held chest gives up nothing, the same answer as for an unknown name. Otherwise it yields one
  // whole stack, with no slot attached to it.
  std::vector<Stack> remove(std::string_view name) override {
    if (name != "c" || held) return {};
    return {Stack::of(2, 27)};
  }
  std::optional<identity::PlayerUuid> holder(std::string_view) override { return held; }
  std::vector<std::string> names(std::string_view prefix) override {
    std::vector<std::string> out;
    for (const char* name : {"c", "core_chest:1", "core_chest:2", "d"})
      if (std::string_view(name).starts_with(prefix)) out.emplace_back(name);
    return out;
  }
};

class ModStateTest : public PresentFixture {
 protected:
  // Each service has a slot of its own in the VM. The fakes are shared with the fixture, so a test
  // may change their answers after attaching them.
  void attach_state() {
    vm_->set_storage_access(storage_);
    vm_->set_plan_access(plans_);
    vm_->set_container_access(containers_);
  }
  // An exception that leaves `with` while the service is in use poisons the slot, and each later
  // use finds it so. It is thrown for that effect alone and caught here to let the test go on.
  template <class Service>
  static void poison(const ServiceSlot<Service>& slot) {
    try {
      slot->with([](auto&) -> int { throw std::runtime_error("holder fails"); });
    } catch (const std::runtime_error&) {
    }
  }

  std::shared_ptr<MapStorage> storage_ = std::make_shared<MapStorage>();
  std::shared_ptr<FakePlans> plans_ = std::make_shared<FakePlans>();
  std::shared_ptr<FakeContainers> containers_ = std::make_shared<FakeContainers>();
};

TEST_F(ModStateTest, TheTextsAModIsToldAreExact) {
  attach_state();
  // Each expression fails, and the text is compared whole, since it is what a mod author reads.
  // The doubled backslash lets Lua, not C++, read the escape, so the string holds the single byte
  // 0xFF. Bytes are counted from 0, which makes the bad one in `a\xff` byte 1, while arguments are
  // counted from 1.
  const std::pair<const char*, const char*> cases[] = {
      {"game.storage.set('k', {})",
       "storage.set: a table cannot be stored; use a string, a number or a boolean"},
      {"game.storage.set('k', print)",
       "storage.set: a function cannot be stored; use a string, a number or a boolean"},
      {"game.storage.set('k', coroutine.create(print))",
       "storage.set: a thread cannot be stored; use a string, a number or a boolean"},
      {"game.storage.get({})", "bad argument #1 to 'storage.get' (expected a string, got table)"},
      {"game.storage.get('\\xff')", "bad argument #1 to 'storage.get' (byte 0 is not valid UTF-8)"},
      {"game.storage.set('k', 'a\\xff')",
       "bad argument #2 to 'storage.set' (byte 1 is not valid UTF-8)"},
      {"game.storage.keys({})", "bad argument #1 to 'storage.keys' (expected a string, got table)"},
      {"game.make_container('', 3)",
       "game.make_container needs a name; it is how the container is found again"},
      {"game.make_container('x', 257)",
       "a container has 1 to 256 slots, and this one asked for 257"},
      {"game.make_container('x', 0)", "a container has 1 to 256 slots, and this one asked for 0"},
      {"game.make_container('x', 2.5)",
       "bad argument #2 to 'make_container' (2.5 is not a whole number)"},
      {"game.container_give('c', {material = 2, slot = 0})",
       "container slots are numbered from 1, and 0 is not one of them"},
      {"game.container_take('c', {material = 2, slot = 0})",
       "container slots are numbered from 1, and 0 is not one of them"},
      {"game.open_container('c', 'nobody')",
       "open_container takes a player UUID in hex, as a hook event reports one"},
      {"game.close_container('c', 'nobody')",
       "close_container takes a player UUID in hex, as a hook event reports one"},
      {"game.plans.capture('p', {x = 0, y = 0, z = 0}, {x = 1e10, y = 0, z = 0})",
       "bad argument #3 to 'plans.capture' (`x`: 10000000000 does not fit in "
       "-2147483648..2147483647)"},
      {"game.plans.capture('p', {x = 0, y = 0, z = 0, domain = {}}, {x = 0, y = 0, z = 0})",
       "bad argument #2 to 'plans.capture' (`domain`: expected a string, got table)"},
      {"game.plans.stamp('p', 7)",
       "bad argument #2 to 'plans.stamp' (expected a table, got integer)"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(run("m", call), text) << call;

  // A bad slot is found before the stack in a give, after it in a take.
  EXPECT_EQ(run("m", "game.container_give('c', {material = 'm:nothing', slot = 0})"),
            "container slots are numbered from 1, and 0 is not one of them");
  // Here the material and the slot are both wrong, and the material is reported because a take
  // reads the stack first. The give above has the same two mistakes and reports the slot.
  EXPECT_EQ(run("m", "game.container_take('c', {material = 'm:nothing', slot = 0})"),
            "no block registered with id `m:nothing`");
  // None of the refused calls got as far as the service: the arguments are checked before it is
  // asked.
  EXPECT_TRUE(containers_->calls.empty());

  // This has to follow the checks above, because from here on the three services answer only as
  // poisoned ones.
  poison(vm_->slots().storage);
  poison(vm_->slots().plan);
  poison(vm_->slots().containers);
  // Storage and plans raise an error, so a mod cannot take a broken store for an empty one. The
  // container functions return their usual neutral values, which `run` shows after `ok: `.
  const std::pair<const char*, const char*> poisoned[] = {
      {"game.storage.get('k')", "the mod storage is poisoned; the simulation panicked"},
      {"game.storage.set('k', 1)", "the mod storage is poisoned; the simulation panicked"},
      {"game.storage.keys()", "the mod storage is poisoned; the simulation panicked"},
      {"game.plans.capture('p', {x = 0, y = 0, z = 0}, {x = 0, y = 0, z = 0})",
       "the plan store is poisoned; the simulation panicked"},
      {"game.plans.stamp('p', {x = 0, y = 0, z = 0})",
       "the plan store is poisoned; the simulation panicked"},
      {"game.plans.info('p')", "the plan store is poisoned; the simulation panicked"},
      {"game.plans.list()", "the plan store is poisoned; the simulation panicked"},
      {"game.plans.forget('p')", "the plan store is poisoned; the simulation panicked"},
      // Containers answer a poisoned slot like an empty one.
      {"game.make_container('x', 3)", "ok: false"},
      {"#game.container('c')", "ok: 0"},
      {"game.container_give('c', {material = 2})", "ok: 0"},
  };
  for (const auto& [call, text] : poisoned) EXPECT_EQ(run("m", call), text) << call;
}

TEST_F(ModStateTest, WithoutAWorldEveryFunctionAnswersNeutrally) {
  // No service is attached in this test. The expected texts list the returned values with a space
  // between them: `nil no world` is two values, nil and the reason, and the empty text is a call
  // that returns nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"game.storage.get('k')", "nil"},
      {"#game.storage.keys()", "0"},
      // Dropped unexamined: even a value that would be refused.
      {"game.storage.set('k', {})", ""},
      {"game.plans.capture('p', {x = 0, y = 0, z = 0}, {x = 1, y = 1, z = 1})", "nil no world"},
      {"game.plans.stamp('p', {x = 0, y = 0, z = 0})", "false"},
      {"game.plans.info('p')", "nil"},
      {"#game.plans.list()", "0"},
      {"game.plans.forget('p')", "false"},
      {"game.make_container('x', 3)", "false"},
      {"game.open_container('c', P)", "false"},
      {"game.close_container('c', P)", "false"},
      {"#game.container('c')", "0"},
      {"#game.break_container('c')", "0"},
      {"game.container_holder('c')", "nil"},
      {"#game.containers('')", "0"},
      {"game.container_give('c', {material = 2})", "0"},
      {"game.container_take('c', {material = 2})", "0"},
  };
  // The prefix shows that the call returned normally instead of raising an error.
  for (const auto& [call, text] : cases) EXPECT_EQ(all(call), std::string("ok: ") + text) << call;
  // The same while init.lua runs, before any service is attached.
  ASSERT_TRUE(load("early",
                   "game.storage.set('k', 1)\nassert(game.storage.get('k') == nil)\n"
                   "assert(select(2, game.plans.capture('p', {x=0,y=0,z=0}, "
                   "{x=0,y=0,z=0})) == 'no world')\n"));
}

TEST_F(ModStateTest, StoredValuesCrossAsTextFloatsAndBooleansPerMod) {
  attach_state();
  // Loaded after the services are attached, so the set in its init.lua is stored. It uses the same
  // key as `m` does below, to show that the two do not meet.
  ASSERT_TRUE(load("other", "game.storage.set('seen', 'other')\n"));
  // The cases share one store and run in order, so the later ones depend on the earlier. `b` and
  // `f` are written and then removed, which leaves 1, big, inf, n and seen. The integer 3 comes
  // back as the float 3.0, and the number 1 used as a key is the same key as the text '1'. A
  // stored false comes back as false and is not taken for a missing value.
  const std::pair<const char*, const char*> cases[] = {
      {"(function() game.storage.set('n', 3) local v = game.storage.get('n') "
       "return math.type(v) .. ' ' .. tostring(v) end)()",
       "float 3.0"},
      {"(function() game.storage.set('big', 2^53 + 1 | 0) return "
       "string.format('%.0f', game.storage.get('big')) end)()",
       "9007199254740992"},
      {"(function() game.storage.set('f', 0.1) return game.storage.get('f') == 0.1 end)()", "true"},
      {"(function() game.storage.set('inf', math.huge) return game.storage.get('inf') end)()",
       "inf"},
      {"(function() game.storage.set('b', false) return game.storage.get('b') end)()", "false"},
      {"(function() game.storage.set('seen', 'mine') return game.storage.get('seen') end)()",
       "mine"},
      {"(function() game.storage.set(1, 'one') return game.storage.get('1') end)()", "one"},
      {"(function() game.storage.set('b') return tostring(game.storage.get('b')) end)()", "nil"},
      {"(function() game.storage.set('f', nil) return #game.storage.keys('f') end)()", "0"},
      {"table.concat(game.storage.keys('s'), ',')", "seen"},
      {"table.concat(game.storage.keys(), ',')", "1,big,inf,n,seen"},
      {"table.concat(game.storage.keys(''), ',')", "1,big,inf,n,seen"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(all(call), std::string("ok: ") + text) << call;
  // Still the other mod's own value, although `m` has stored `mine` under the same key.
  EXPECT_EQ(eval("other", "game.storage.get('seen')"), "other");
  // Looks past Lua into the store itself: the integer was already a floating-point number when it
  // was saved, not only when it was read back.
  EXPECT_EQ(storage_->values.at({"m", "n"}), storage::Value(3.0));
}

// Covers the error text first, then the cost of being refused. With 4,096 instructions charged for
// each look at the arguments, 200 refusals come to 819,200 and stay within one million, which
// leaves no room for charging the copies too.
TEST_F(ModStateTest, AStoreThatRefusesASetRaisesItsReason) {
  attach_state();
  // The first pair is what the mod would hold, the second its quota. 50 bytes are over 40 while 2
  // keys are within 3, so one exceeded limit is enough to refuse.
  storage_->refusal = storage::QuotaExceeded{{50, 2}, {40, 3}};
  EXPECT_EQ(run("m", "game.storage.set('k', 'v')"),
            "storage.set: refused: the mod's storage would hold 50 bytes in 2 keys, past its "
            "quota of 40 bytes and 3 keys; nothing was stored");
  EXPECT_TRUE(storage_->values.empty());
  // A text refused for want of room is not copied, nor charged as a copy: two hundred
  // refusals of 64 KiB fit in the entry's million instructions (the call's own look at its
  // arguments costs 4,096 each; the copies would cost three times that).
  EXPECT_EQ(eval("m",
                 "(function() local s, n = string.rep('x', 1 << 16), 0 for i = 1, 200 do "
                 "if not pcall(game.storage.set, 'k', s) then n = n + 1 end end return n end)()"),
            "200");
}

// Twenty sets of a 1 MiB text copy 40 MiB: the entry's million instructions end it within a
// few, where the sets' own instructions alone would be a few hundred.
TEST_F(ModStateTest, ASetIsChargedByTheBytesItCopies) {
  attach_state();
  // The text is built once and stored under a new key each time, so the number of keys left in the
  // store is the number of sets that finished.
  const std::string answer = eval("m",
                                  "(function() local s = string.rep('x', 1 << 20) for i = 1, 20 do "
                                  "game.storage.set('k' .. i, s) end return 'done' end)()");
  // The budget ends the entry before `done` can be returned, and `eval` then answers with an error
  // text.
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  // Ten or more would mean that the bytes were not charged. At least one must be there, or the
  // entry would have ended before any set went through.
  EXPECT_LT(storage_->values.size(), 10u);
  EXPECT_GE(storage_->values.size(), 1u);
}

TEST_F(ModStateTest, PlanSummariesAndReasons) {
  attach_state();
  // One whole stone block and one cut to 13 cells.
  plan::Plan plan{{2, 1, 1}, {}, {}};
  ASSERT_TRUE(plan.set(0, 0, 0, "m:stone", kAllCells));
  // The mask has its low 13 bits set, one for each cell that is kept.
  ASSERT_TRUE(plan.set(1, 0, 0, "m:stone", (1u << 13) - 1));
  plans_->captured = plan;
  // Materials are counted in cells and blocks in entries: the whole block has 27 cells and the cut
  // one 13, so the summary tells of 40 cells of stone in 2 blocks.
  EXPECT_EQ(all("(function() local s = game.plans.capture('p', {x = 5, y = 6, z = 7, domain = "
                "'d'}, {x = 4, y = 6, z = 7, domain = 'other'}) return s.size.x, s.size.y, "
                "s.size.z, s.blocks, s.materials['m:stone'] end)()"),
            "ok: 2 1 1 2 40");
  // The corners are passed on as given, not sorted, and the domain comes from the first one; the
  // `other` in the second corner has no effect.
  EXPECT_EQ(plans_->asked.back(), "capture d 5,6,7 4,6,7");
  EXPECT_EQ(all("game.plans.capture('q', {x = 0, y = 0, z = 0, domain = ''}, {x = 0, y = 0, z = "
                "0}) ~= nil"),
            "ok: true");
  EXPECT_EQ(plans_->asked.back(), "capture overworld 0,0,0 0,0,0");
  // The plan was stored under its name by the capture, so its summary can be read again without a
  // new capture.
  EXPECT_EQ(all("game.plans.info('p').materials['m:stone']"), "ok: 40");
  EXPECT_EQ(all("table.concat(game.plans.list(), ',')"), "ok: p,q");
  EXPECT_EQ(all("game.plans.stamp('p', {x = 1, y = 2, z = 3})"), "ok: true");
  // A position without a domain means the overworld. The last number is the count of plan entries,
  // 2.
  EXPECT_EQ(plans_->asked.back(), "stamp overworld 1,2,3 2");
  // The fake would accept any stamp at this point, so the false can only come from there being no
  // plan of that name.
  EXPECT_EQ(all("game.plans.stamp('never', {x = 1, y = 2, z = 3})"), "ok: false");
  // The plan exists now, so this false is the service's own answer, handed on to Lua.
  plans_->stamps = false;
  EXPECT_EQ(all("game.plans.stamp('p', {x = 1, y = 2, z = 3})"), "ok: false");
  EXPECT_EQ(all("game.plans.forget('p')"), "ok: true");
  EXPECT_EQ(all("game.plans.forget('p')"), "ok: false");
  EXPECT_EQ(all("game.plans.info('p')"), "ok: nil");
  // Another mod has its own names.
  ASSERT_TRUE(load("other", "assert(#game.plans.list() == 0)\n"));

  // Air only: a summary of the box with nothing in it.
  plans_->captured = plan::Plan{{3, 4, 5}, {}, {}};
  // `next` on an empty table gives nil, which proves that no material is listed, not even with a
  // count of 0. The size is still that of the whole box.
  EXPECT_EQ(all("(function() local s = game.plans.capture('air', {x = 0, y = 0, z = 0}, "
                "{x = 2, y = 3, z = 4}) return s.size.z, s.blocks, next(s.materials) end)()"),
            "ok: 5 0 nil");

  using namespace plan::plan_error;
  // A refused capture returns nil and a short reason a mod can compare. Two of the errors share
  // the reason `refused`, and `NoWorld` reads the same as having no plan service at all.
  const std::pair<plan::PlanError, const char*> refusals[] = {
      {plan::PlanError(TooBig{"x", 65}), "too big"},
      {plan::PlanError(TooManyBlocks{}), "too many blocks"},
      {plan::PlanError(OutOfBox{}), "refused"},
      {plan::PlanError(PaletteFull{}), "refused"},
      {plan::PlanError(NoWorld{}), "no world"},
      {plan::PlanError(NotLoaded{}), "not loaded"},
  };
  for (const auto& [refusal, reason] : refusals) {
    plans_->captured = std::unexpected(refusal);
    EXPECT_EQ(all("game.plans.capture('r', {x = 0, y = 0, z = 0}, {x = 0, y = 0, z = 0})"),
              std::string("ok: nil ") + reason);
  }
  plans_->captured = plan;
  // The capture itself succeeds again, so the failure comes from the step after it. The mod gets a
  // reason rather than a summary of a plan it could not load later.
  plans_->saves = false;
  EXPECT_EQ(all("game.plans.capture('r', {x = 0, y = 0, z = 0}, {x = 0, y = 0, z = 0})"),
            "ok: nil not saved");
  // `r` was the name in each of the failed captures above, so none of them left a plan behind.
  EXPECT_EQ(all("game.plans.info('r')"), "ok: nil");
}

TEST_F(ModStateTest, ContainerSlotsCountFromOne) {
  attach_state();
  // 256 is the largest size allowed; 257 is refused before the service is asked.
  EXPECT_EQ(all("game.make_container('x', 256)"), "ok: true");
  EXPECT_EQ(all("game.make_container('c', 3)"), "ok: false");
  // Both requests reached the service, so the false for `c` is its answer and not a refused
  // argument.
  EXPECT_EQ(containers_->calls, (std::vector<std::string>{"ensure x 256", "ensure c 3"}));
  // Only filled slots are listed, so the length is 2 and not 27. Each entry carries its own slot,
  // counted from 1: index 1 becomes slot 2, and index 26 becomes slot 27.
  EXPECT_EQ(all("(function() local s = game.container('c') return #s, s[1].slot, s[1].units, "
                "s[2].slot, s[2].shape end)()"),
            "ok: 2 2 27 27 7");
  EXPECT_EQ(all("#game.container('missing')"), "ok: 0");

  // 64 hex digits form a valid id, so the refusals below come from who holds the chest and not
  // from a malformed argument.
  const std::string other(64, 'b');
  EXPECT_EQ(all("game.container_holder('c')"), "ok: nil");
  EXPECT_EQ(all("game.open_container('c', P)"), "ok: true");
  EXPECT_EQ(all("game.open_container('c', P)"), "ok: true");
  EXPECT_EQ(all("game.open_container('c', '" + other + "')"), "ok: false");
  EXPECT_EQ(all("game.container_holder('c')"), "ok: " + testing::kPlayerHex);
  // The chest is still held at this point, so breaking it yields nothing; after the close below
  // the same call returns its stack.
  EXPECT_EQ(all("#game.break_container('c')"), "ok: 0");
  EXPECT_EQ(all("game.close_container('c', '" + other + "')"), "ok: false");
  EXPECT_EQ(all("game.close_container('c', P)"), "ok: true");
  // A stack from a broken chest no longer lies in a slot, so its `slot` field is nil.
  EXPECT_EQ(all("(function() local s = game.break_container('c') return #s, s[1].units, "
                "tostring(s[1].slot) end)()"),
            "ok: 1 27 nil");

  EXPECT_EQ(all("table.concat(game.containers('core_chest:'), ',')"),
            "ok: core_chest:1,core_chest:2");
  EXPECT_EQ(all("#game.containers('')"), "ok: 4");
  // The prefix is required here, while `game.storage.keys` may be called without one.
  EXPECT_NE(run("m", "game.containers()").find("bad argument #1 to 'containers'"),
            std::string::npos);

  // Clears the two `ensure` records, so the list below holds just the transfers.
  containers_->calls.clear();
  // Two different numbers are 26 here: slot 27 becomes index 26 in the record, and the answer is
  // the fake's 27 units less one. Without `units` the give is one whole block, 27, and the name
  // `m:stone` resolves to material 2.
  EXPECT_EQ(all("game.container_give('c', {material = 'm:stone', slot = 27})"), "ok: 26");
  // A give of no units is answered without asking the service, which is why it has no record in
  // the list below.
  EXPECT_EQ(all("game.container_give('c', {material = 2, units = 0})"), "ok: 0");
  EXPECT_EQ(all("game.container_take('c', {material = 2, units = 10})"), "ok: 5");
  // A take of no units still asks: the pattern is not a stack.
  EXPECT_EQ(all("game.container_take('c', {material = 2, units = 0, slot = 4})"), "ok: 0");
  // A transfer without a slot is recorded as `-`, and slot 4 as index 3. Three records for four
  // calls show that the empty give was dropped and the empty take was not.
  EXPECT_EQ(containers_->calls,
            (std::vector<std::string>{"give c 26 2 27", "take c - 2 10", "take c 3 2 0"}));
}

}  // namespace
}  // namespace orrvik_core::script
