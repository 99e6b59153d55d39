#include "core/modload/resolve.h"

#include <gtest/gtest.h>

namespace orrvik_core::modload::resolve {
namespace {

using manifest::DiscoveredMod;

/// A discovered mod built in memory; `dir` is "/mods/{id}" unless given.
struct M {
  std::string id;
  std::string version = "1.0.0";
  std::vector<std::string> depends = {};
  std::vector<std::string> optional_depends = {};
  std::vector<std::string> provides = {};
  std::vector<std::string> conflicts = {};
  bool reference = false;
  std::string dir = {};

  DiscoveredMod build() const {
    DiscoveredMod d;
    d.manifest.id = id;
    d.manifest.name = id;
    d.manifest.version = version;
    d.manifest.depends = depends;
    d.manifest.optional_depends = optional_depends;
    d.manifest.provides = provides;
    d.manifest.conflicts = conflicts;
    d.manifest.reference = reference;
    d.dir = dir.empty() ? "/mods/" + id : dir;
    return d;
  }
};

/// The input in discovery order: sorted by id as a scan gives it.
std::vector<DiscoveredMod> input(std::initializer_list<M> mods) {
  std::vector<M> sorted(mods);
  // Equal ids keep their given order, as a scan keeps the listing's.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    for (std::size_t j = i; j > 0 && sorted[j].id < sorted[j - 1].id; --j) {
      std::swap(sorted[j], sorted[j - 1]);
    }
  }
  std::vector<DiscoveredMod> out;
  for (const M& m : sorted) out.push_back(m.build());
  return out;
}

std::vector<std::string> order_of(const ResolvedSet& set) {
  std::vector<std::string> ids;
  for (const ResolvedMod& m : set.mods) ids.push_back(m.id);
  return ids;
}

ResolvedSet ok(std::initializer_list<M> mods) {
  const auto in = input(mods);
  auto set = resolve(in);
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().message());
  return set ? std::move(*set) : ResolvedSet{};
}

std::string fails(std::initializer_list<M> mods) {
  const auto in = input(mods);
  const auto set = resolve(in);
  return set ? "(resolved)" : set.error().message();
}

using Ids = std::vector<std::string>;

TEST(Resolve, EmptyInputGivesAnEmptySet) {
  const auto set = ok({});
  EXPECT_TRUE(set.mods.empty());
  EXPECT_TRUE(set.aside.empty());
}

TEST(Resolve, ReferenceModsFirstThenByIdBytes) {
  EXPECT_EQ(order_of(ok({{.id = "a"}, {.id = "b", .reference = true}, {.id = "c"},
                         {.id = "d", .reference = true}, {.id = "b_x"}})),
            (Ids{"b", "d", "a", "b_x", "c"}));
  // A reference mod that requires a non-reference mod waits for it.
  EXPECT_EQ(order_of(ok({{.id = "a"}, {.id = "r", .depends = {"a"}, .reference = true},
                         {.id = "s", .reference = true}})),
            (Ids{"s", "a", "r"}));
}

TEST(Resolve, DependenciesLoadFirst) {
  // tools optionally requires alpha, which requires tools: a present optional dependency
  // counts, so that is a cycle.
  EXPECT_EQ(fails({{.id = "alpha", .depends = {"tools ^1.2"}},
                   {.id = "base", .version = "2.1.0"},
                   {.id = "tools", .version = "1.4.0", .depends = {"base >=2"},
                    .optional_depends = {"absent", "alpha"}}}),
            "dependency cycle: alpha -> tools -> alpha");

  const auto chain = ok({{.id = "alpha", .depends = {"tools ^1.2", "base"}},
                         {.id = "base", .version = "2.1.0"},
                         {.id = "tools", .version = "1.4.0", .depends = {"base >=2"},
                          .optional_depends = {"absent"}}});
  EXPECT_EQ(order_of(chain), (Ids{"base", "tools", "alpha"}));
  EXPECT_EQ(chain.mods[2].requires_, (Ids{"base", "tools"}));
  EXPECT_EQ(chain.mods[1].requires_, (Ids{"base"}));
  EXPECT_EQ(chain.mods[1].version.to_string(), "1.4.0");
  EXPECT_EQ(chain.mods[0].dir, "/mods/base");
}

TEST(Resolve, ResolvedModsCopyThemeVersionAndFlag) {
  DiscoveredMod themed = M{.id = "skin", .version = "0.3.1-rc.2+b7", .reference = true}.build();
  themed.manifest.theme = manifest::Theme{};
  themed.manifest.theme->font = "f.ttf";
  const std::vector<DiscoveredMod> in = {themed};
  const auto set = resolve(in);
  ASSERT_TRUE(set.has_value());
  const ResolvedMod& m = set->mods.at(0);
  EXPECT_EQ(m.theme, themed.manifest.theme);
  EXPECT_EQ(m.version.to_string(), "0.3.1-rc.2+b7");
  EXPECT_TRUE(m.reference);
  EXPECT_TRUE(m.requires_.empty());
}

TEST(Resolve, ReferenceModsStandAsideForReplacements) {
  // Provided by a replacement: requirements on the reference id reach the replacement.
  const auto set = ok({{.id = "stock", .version = "1.0.0", .reference = true},
                       {.id = "better", .version = "1.5.0", .provides = {"stock"}},
                       {.id = "user", .depends = {"stock ^1.2"}}});
  EXPECT_EQ(set.aside, (std::vector<Aside>{{"stock", "better"}}));
  EXPECT_EQ(order_of(set), (Ids{"better", "user"}));
  EXPECT_EQ(set.mods[1].requires_, (Ids{"better"}));

  // One of the reference mod's provided names, in provides or in conflicts, is enough.
  EXPECT_EQ(ok({{.id = "stock", .provides = {"stock_api"}, .reference = true},
                {.id = "alt", .provides = {"stock_api"}}})
                .aside,
            (std::vector<Aside>{{"stock", "alt"}}));
  EXPECT_EQ(ok({{.id = "stock", .provides = {"stock_api"}, .reference = true},
                {.id = "alt", .conflicts = {"stock_api"}}})
                .aside,
            (std::vector<Aside>{{"stock", "alt"}}));

  // Named only in conflicts: nothing answers to the id any more.
  EXPECT_EQ(fails({{.id = "stock", .reference = true},
                   {.id = "rival", .conflicts = {"stock"}},
                   {.id = "user", .depends = {"stock"}}}),
            "mod `user` requires `stock`, but no mod provides `stock` (installed: rival, user)");

  // Two replacements: the smaller id takes the place.
  EXPECT_EQ(ok({{.id = "stock", .reference = true},
                {.id = "zed", .provides = {"stock"}},
                {.id = "mid", .provides = {"stock"}}})
                .aside,
            (std::vector<Aside>{{"stock", "mid"}}));

  // Reference mods never replace one another, and one nothing replaces loads as usual.
  const auto refs = ok({{.id = "stock", .reference = true},
                        {.id = "other", .provides = {"stock"}, .reference = true}});
  EXPECT_TRUE(refs.aside.empty());
  EXPECT_EQ(order_of(refs), (Ids{"other", "stock"}));

  // Asides are listed by reference id.
  EXPECT_EQ(ok({{.id = "zz_ref", .reference = true},
                {.id = "aa_ref", .reference = true},
                {.id = "new", .provides = {"zz_ref", "aa_ref"}}})
                .aside,
            (std::vector<Aside>{{"aa_ref", "new"}, {"zz_ref", "new"}}));
}

TEST(Resolve, ProvidedNames) {
  // Two providers: the later in input order (the greater id) answers.
  const auto set = ok({{.id = "p1", .provides = {"api"}},
                       {.id = "p2", .provides = {"api"}},
                       {.id = "user", .depends = {"api"}}});
  EXPECT_EQ(set.mods.back().requires_, (Ids{"p2"}));
  // A name that is a mod's id always means that mod.
  EXPECT_EQ(ok({{.id = "api"}, {.id = "fake", .provides = {"api"}}, {.id = "user", .depends = {"api"}}})
                .mods.back()
                .requires_,
            (Ids{"api"}));
  // Requiring one's own id or provided name checks one's own version and records nothing.
  const auto self = ok({{.id = "a", .version = "1.3.0", .depends = {"a ^1", "own >=1.3"},
                         .provides = {"own"}}});
  EXPECT_TRUE(self.mods[0].requires_.empty());
  EXPECT_EQ(fails({{.id = "a", .version = "1.3.0", .depends = {"a ^2"}}}),
            "mod `a` requires `a ^2`, but `a` is installed at version 1.3.0");
}

TEST(Resolve, Conflicts) {
  EXPECT_EQ(fails({{.id = "a", .conflicts = {"b"}}, {.id = "b"}}),
            "mod `a` cannot load beside `b`, and `b` is here as well; enable one or the other "
            "(`enabled_mods` in the server's config, or the mod list when a world is made)");
  EXPECT_EQ(fails({{.id = "a", .conflicts = {"api"}}, {.id = "p", .provides = {"api"}}}),
            "mod `a` cannot load beside `api`, and `p` is here as well; enable one or the other "
            "(`enabled_mods` in the server's config, or the mod list when a world is made)");
  // Nobody has the name; or the mod provides what it conflicts with.
  EXPECT_EQ(order_of(ok({{.id = "a", .conflicts = {"ghost"}}})), (Ids{"a"}));
  EXPECT_EQ(order_of(ok({{.id = "a", .provides = {"api"}, .conflicts = {"api"}}})), (Ids{"a"}));
}

TEST(Resolve, RequirementsAndVersions) {
  EXPECT_EQ(fails({{.id = "base", .version = "1.4.0"}, {.id = "user", .depends = {"base ^2.0"}}}),
            "mod `user` requires `base ^2.0`, but `base` is installed at version 1.4.0");
  EXPECT_EQ(fails({{.id = "user", .depends = {"base ^1"}}, {.id = "zed"}}),
            "mod `user` requires `base ^1`, but no mod provides `base` (installed: user, zed)");
  // Optional: absent is fine, present must match.
  EXPECT_EQ(order_of(ok({{.id = "user", .optional_depends = {"ghost ^9"}}})), (Ids{"user"}));
  EXPECT_EQ(fails({{.id = "base", .version = "1.0.0"},
                   {.id = "user", .optional_depends = {"base >=1.1"}}}),
            "mod `user` requires `base >=1.1`, but `base` is installed at version 1.0.0");
  // Pre-releases only by opt-in.
  EXPECT_EQ(fails({{.id = "base", .version = "1.2.0-beta.1"},
                   {.id = "user", .depends = {"base ^1.0.0"}}}),
            "mod `user` requires `base ^1.0.0`, but `base` is installed at version 1.2.0-beta.1");
  EXPECT_EQ(order_of(ok({{.id = "base", .version = "1.2.0-beta.1"},
                         {.id = "user", .depends = {"base >=1.2.0-alpha"}}})),
            (Ids{"base", "user"}));
  // Entries that skipped validation are refused here too, optional ones included.
  EXPECT_EQ(fails({{.id = "a", .optional_depends = {"Bad!"}}}),
            "mod `a` declares an unparseable requirement `Bad!`");
}

TEST(Resolve, DuplicateIdNamesBothDirectories) {
  const auto in = input({{.id = "base", .dir = "/mods/one"}, {.id = "base", .dir = "/mods/two"}});
  const auto set = resolve(in);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "mod id `base` is claimed by both `/mods/one` and `/mods/two`");
  const auto* dup = set.error().get<resolve_error::DuplicateId>();
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->first, "/mods/one");
}

TEST(Resolve, FirstErrorByStep) {
  // A duplicate beats a conflict, a conflict beats a requirement, requirements go in input
  // order with depends before optional_depends, and a cycle comes last.
  EXPECT_EQ(fails({{.id = "a", .depends = {"ghost"}, .conflicts = {"b"}}, {.id = "b"},
                   {.id = "b", .dir = "/x"}}),
            "mod id `b` is claimed by both `/mods/b` and `/x`");
  EXPECT_EQ(fails({{.id = "a", .depends = {"ghost"}}, {.id = "b", .conflicts = {"a"}}}),
            "mod `b` cannot load beside `a`, and `a` is here as well; enable one or the other "
            "(`enabled_mods` in the server's config, or the mod list when a world is made)");
  EXPECT_EQ(fails({{.id = "a", .depends = {"b"}, .optional_depends = {"Bad"}},
                   {.id = "b", .depends = {"a", "ghost"}}}),
            "mod `a` declares an unparseable requirement `Bad`");
  EXPECT_EQ(fails({{.id = "a", .depends = {"b"}}, {.id = "b", .depends = {"a", "ghost"}}}),
            "mod `b` requires `ghost`, but no mod provides `ghost` (installed: a, b)");
}

TEST(Resolve, CyclesAreReportedFromTheSmallestStuckId) {
  EXPECT_EQ(fails({{.id = "a", .depends = {"b"}}, {.id = "b", .depends = {"a"}},
                   {.id = "c", .depends = {"a"}}}),
            "dependency cycle: a -> b -> a");
  const auto in = input({{.id = "a", .depends = {"b"}},
                         {.id = "b", .depends = {"c"}},
                         {.id = "c", .depends = {"d"}},
                         {.id = "d", .depends = {"b", "e"}},
                         {.id = "e"}});
  const auto set = resolve(in);
  ASSERT_FALSE(set.has_value());
  const auto* cycle = set.error().get<resolve_error::Cycle>();
  ASSERT_NE(cycle, nullptr);
  EXPECT_EQ(cycle->cycle, (Ids{"b", "c", "d", "b"}));
}

}  // namespace
}  // namespace orrvik_core::modload::resolve
