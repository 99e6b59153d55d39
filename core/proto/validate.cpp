/*
 * Checks client and server messages against limits on lengths, counts, bit masks and
 * floating-point ranges, and answers with success or the first failure met.
 * validate_client_message and validate_server_message visit the message's variant and pick the
 * test for the alternative at compile time. Failures come in two shapes: FieldTooLarge carries a
 * label and two numbers, Invalid carries a sentence. Small helpers build the first kind, and the
 * per-message checks chain them, so the order of the tests decides which error the caller sees.
 * Nothing is changed or remembered between calls. The check functions defined outside the unnamed
 * namespaces take spans, lengths or plain values, so they can also run without a message built
 * around them.
 */
#include "core/proto/validate.h"

#include <bit>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/base/float_text.h"
#include "core/base/sanitise.h"
#include "core/ui/limits.h"

namespace orrvik_core::proto {

namespace {

using Check = std::expected<void, ProtocolError>;

// True when T is exactly one of Ts. The static_asserts below rely on it to list the alternatives
// that need no check.
template <class T, class... Ts>
constexpr bool kIsOneOf = (std::is_same_v<T, Ts> || ...);

// `len` at most `max`, else ("label", len, max).
Check at_most(std::string_view label, std::uint64_t len, std::uint64_t max) {
  // A length equal to the maximum passes. A failure here has a length of at least 1, so it can't
  // be mistaken for the 0, 0 pair that out_of_range reports.
  if (len > max) return std::unexpected(protocol_error::FieldTooLarge{label, len, max});
  return {};
}

// A float check that failed: ("label", 0, 0).
Check out_of_range(std::string_view label) {
  // There is no length to report for a float, so the label alone tells the reader what failed.
  return std::unexpected(protocol_error::FieldTooLarge{label, 0, 0});
}

// A per-cell list: empty or exactly 27 entries, else ("label", count, 27).
Check cells_ok(std::string_view label, std::size_t count) {
  // An empty list is accepted as a list that was left out. A count of 1 or 26 is refused just like
  // 28, so an error from here can show a count below 27.
  if (count != 0 && count != kCellCount) {
    return std::unexpected(protocol_error::FieldTooLarge{label, count, kCellCount});
  }
  return {};
}

using sanitise::within;

// Takes loose scalars of mixed types. NaN and both infinities fail; no range is applied.
template <class... F>
bool all_finite(F... values) {
  return (std::isfinite(values) && ...);
}

// Overload for arrays. It is more specialised than the pack version, so a single std::array
// argument lands here and is tested element by element.
template <class F, std::size_t N>
bool all_finite(const std::array<F, N>& values) {
  for (const F v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// A partial-block edit's mask within 27 bits, else ("occupancy", set bits, 27). Whole-block
// and single-cell edits are not checked.
Check check_edit(const Edit& edit) {
  // get_if gives null for the other kinds of edit, which then fall through to success.
  if (const auto* partial = std::get_if<Edit::Partial>(&edit.value)) {
    // The test is on the mask's value, but the error reports how many bits are set. A mask with
    // only bit 27 set is 134217728, too large for 27 bits, and is reported as ("occupancy", 1,
    // 27), so the reported count can be below the limit.
    if (partial->mask > kMaxShape) {
      return std::unexpected(protocol_error::FieldTooLarge{
          "occupancy", static_cast<std::uint64_t>(std::popcount(partial->mask)), kCellCount});
    }
  }
  return {};
}

// Tests one dialog event by its alternative. The form name isn't part of the event, so
// validate_client_message bounds it before calling this.
Check check_dialog_event(const DialogEvent& event) {
  return std::visit(
      [](const auto& e) -> Check {
        using E = std::decay_t<decltype(e)>;
        if constexpr (kIsOneOf<E, DialogEvent::Pressed, DialogEvent::Toggled, DialogEvent::Slid,
                               DialogEvent::Chose>) {
          return at_most("widget_name", e.widget.size(), kMaxName);
        } else if constexpr (std::is_same_v<E, DialogEvent::Submitted>) {
          ORRVIK_TRY(at_most("widget_name", e.widget.size(), kMaxName));
          return at_most("dialog_text", e.text.size(), kMaxDialogText);
        } else if constexpr (std::is_same_v<E, DialogEvent::Clicked>) {
          return at_most("view", e.view.size(), kMaxName);
        } else if constexpr (std::is_same_v<E, DialogEvent::Chiselled>) {
          ORRVIK_TRY(at_most("widget_name", e.widget.size(), kMaxName));
          // The shape is compared as a number, so a failure carries the shape's value and not a
          // length.
          ORRVIK_TRY(at_most("chiselled_shape", e.shape, kMaxShape));
          // Settles the count to 0 or 27 before check_editor_cells is given the shape and the
          // cells together.
          ORRVIK_TRY(cells_ok("chiselled_cells", e.cells.size()));
          if (auto cells = ui::limits::check_editor_cells(e.shape, e.cells); !cells) {
            // The widget name was bounded above, so the text built from it can't grow with an
            // oversized name.
            return std::unexpected(protocol_error::Invalid{"chiselled `" + e.widget +
                                                           "`: " + cells.error().message()});
          }
          return {};
        } else {
          // An alternative added to the event without a branch or a place in this list stops the
          // build, so it can't pass unchecked by accident.
          static_assert(kIsOneOf<E, DialogEvent::Closed, DialogEvent::Dropped>);
          return {};
        }
      },
      event.value);
}

// A stack's detail and cells, in that order.
Check check_stack(const StackDef& stack) {
  // The stack's shape is not looked at here. check_hands bounds it before calling this, and
  // check_entity bounds its item's shape after.
  if (stack.detail) ORRVIK_TRY(at_most("stack_detail", stack.detail->size(), kMaxDetail));
  return cells_ok("stack_cells", stack.cells.size());
}

// An entity's hand stacks, held first: shape, detail, cells.
Check check_hands(const Hands& hands) {
  for (const auto& hand : hands) {
    // An empty hand is normal and passes.
    if (!hand) continue;
    ORRVIK_TRY(at_most("entity_hands_shape", hand->shape, kMaxShape));
    ORRVIK_TRY(check_stack(*hand));
  }
  return {};
}

// Runs hands, item, floats, names and last the item's shape, and stops at the first failure. An
// entity with both a NaN velocity and a nametag that is too long is therefore reported as
// "entity_spawn", not "entity_nametag".
Check check_entity(const EntityDef& e) {
  ORRVIK_TRY(check_hands(e.hands));
  if (e.item) ORRVIK_TRY(check_stack(*e.item));
  // The collider is read only when present. The label is the one check_entity_spawns uses for too
  // many records; here it comes with 0, 0, there with the count and its limit.
  if (!all_finite(e.local) || !all_finite(e.velocity) || (e.collider && !all_finite(*e.collider))) {
    return out_of_range("entity_spawn");
  }
  if (e.model) ORRVIK_TRY(at_most("entity_model", e.model->size(), kMaxName));
  if (e.nametag) ORRVIK_TRY(at_most("entity_nametag", e.nametag->size(), kMaxNametag));
  if (e.item) ORRVIK_TRY(at_most("entity_item_shape", e.item->shape, kMaxShape));
  return {};
}

// The array and both bounds must share one element type, since F is deduced from all three; a
// float array needs 0.0f, not 0.
template <class F, std::size_t N>
bool all_within(const std::array<F, N>& values, F lo, F hi) {
  for (const F v : values) {
    if (!within(v, lo, hi)) return false;
  }
  return true;
}

// A cloud-kind list of a cloud map: empty, or one byte per map cell.
bool kind_ok(const std::vector<std::uint8_t>& list, std::size_t cells) {
  return list.empty() || list.size() == cells;
}

// The receiving side's ranges of the weather records; each is the range the sanitiser
// clamps the same field to, so a sanitised record passes.
bool sky_modifier_ok(const atmosphere::SkyModifier& m) {
  using M = atmosphere::SkyModifier;
  // The optional stars and light_floor pass when absent, and when present both are held to
  // kMaxStars.
  return within(m.intensity, 0.0f, M::kMaxIntensity) && all_within(m.sky, 0.0f, M::kMaxSky) &&
         within(m.sky_mix, 0.0f, M::kMaxSkyMix) &&
         within(m.fog_distance, M::kMinFogDistance, M::kMaxFogDistance) &&
         within(m.saturation, 0.0f, M::kMaxSaturation) &&
         (!m.stars || within(*m.stars, 0.0f, M::kMaxStars)) &&
         (!m.light_floor || within(*m.light_floor, 0.0f, M::kMaxStars)) &&
         m.ease_ticks <= atmosphere::kMaxEaseTicks;
}

bool flash_ok(const atmosphere::Flash& f) {
  using F = atmosphere::Flash;
  return within(f.intensity, 0.0f, F::kMaxIntensity) && all_within(f.colour, 0.0f, F::kMaxColour) &&
         f.attack_ticks <= F::kMaxAttackTicks && f.decay_ticks <= F::kMaxDecayTicks;
}

bool precipitation_ok(const atmosphere::Precipitation& p) {
  using P = atmosphere::Precipitation;
  return p.burst.is_valid() && within(p.rate, 0.0f, P::kMaxRate) &&
         within(p.above, 0.0f, P::kMaxAbove) && p.ease_ticks <= atmosphere::kMaxEaseTicks;
}

// The amounts share one ceiling. The optional base only has to be finite, as no range is set for
// it here.
bool clouds_ok(const atmosphere::Clouds& c) {
  constexpr float kMax = atmosphere::Clouds::kMaxAmount;
  return within(c.cover, 0.0f, kMax) && within(c.darkness, 0.0f, kMax) &&
         (!c.base || std::isfinite(*c.base)) && c.ease_ticks <= atmosphere::kMaxEaseTicks &&
         within(c.stratocumulus, 0.0f, kMax) && within(c.altocumulus, 0.0f, kMax) &&
         within(c.cumulonimbus, 0.0f, kMax);
}

bool cloud_map_ok(const atmosphere::CloudMap& m) {
  // Widened before multiplying so the product is formed in std::size_t and not in a narrower type.
  // A size of 4 gives 16 cells: cover and darkness must then hold 16 entries each, and each kind
  // list 0 or 16.
  const std::size_t cells = std::size_t{m.size} * m.size;
  // The lower bound on size matters: a size of 0 gives 0 cells, which empty lists would match. The
  // cell width must be finite and above zero, so 0 itself is refused.
  return m.size >= 1 && m.size <= atmosphere::kMaxCloudMapSize && std::isfinite(m.origin_x) &&
         std::isfinite(m.origin_z) && std::isfinite(m.cell) && m.cell > 0.0f &&
         m.cover.size() == cells && m.darkness.size() == cells && kind_ok(m.stratocumulus, cells) &&
         kind_ok(m.altocumulus, cells) && kind_ok(m.cumulonimbus, cells);
}

bool rainbow_ok(const atmosphere::Rainbow& r) {
  return within(r.intensity, 0.0f, atmosphere::Rainbow::kMaxIntensity) &&
         r.ease_ticks <= atmosphere::kMaxEaseTicks;
}

// An "atmosphere" refusal unless `ok`.
Check atmosphere_ok(bool ok) {
  // The weather checks share this one label, so the error doesn't tell which record or field was
  // out of range.
  if (!ok) return out_of_range("atmosphere");
  return {};
}

// A present optional record through its test; absent passes.
template <class T, class Test>
Check atmosphere_ok(const std::optional<T>& record, Test test) {
  // The test runs only on a present record, because || stops at the first true operand.
  return atmosphere_ok(!record || test(*record));
}

// Shared by ShowDialog and UpdateDialog, so a replacement tree meets the same limits as the first
// one. The form name is bounded first because it is then copied into the error text.
Check check_dialog(const std::string& form, const ui::tree::Tree& tree) {
  ORRVIK_TRY(at_most("dialog_form", form.size(), kMaxName));
  if (auto checked = ui::limits::check(tree, ui::limits::kDialogLimits); !checked) {
    return std::unexpected(
        protocol_error::Invalid{"dialog `" + form + "`: " + checked.error().message()});
  }
  return {};
}

}  // namespace

// Each branch handles one or more alternatives, and the final branch names those with nothing to
// test.
Check validate_client_message(const ClientMessage& message) {
  using M = ClientMessage;
  return std::visit(
      [](const auto& m) -> Check {
        using V = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<V, M::Hello>) {
          const std::uint64_t len = m.display_name.size();
          // Unlike the other names, an empty one is refused too. It uses the same error, so a
          // reported length of 0 means the name was missing, not too long.
          if (len == 0 || len > kMaxDisplayName) {
            return std::unexpected(
                protocol_error::FieldTooLarge{"display_name", len, kMaxDisplayName});
          }
          return {};
        } else if constexpr (std::is_same_v<V, M::ContentRequest>) {
          return at_most("content_request", m.hashes.size(), kMaxContentRequest);
        } else if constexpr (std::is_same_v<V, M::PlayerInput>) {
          // Only finiteness is required here; large but finite values pass.
          if (!all_finite(m.movement) || !all_finite(m.yaw, m.pitch)) {
            return out_of_range("player_input");
          }
          return {};
        } else if constexpr (std::is_same_v<V, M::BlockDelta>) {
          return check_edit(m.edit);
        } else if constexpr (std::is_same_v<V, M::Chat>) {
          return at_most("chat", m.text.size(), kMaxChat);
        } else if constexpr (std::is_same_v<V, M::SelectTool>) {
          // No tool is a valid selection and passes.
          if (m.tool) return at_most("tool", m.tool->size(), kMaxToolName);
          return {};
        } else if constexpr (std::is_same_v<V, M::Place>) {
          if (m.detail) ORRVIK_TRY(at_most("place_detail", m.detail->size(), kMaxDetail));
          return cells_ok("place_cells", m.cells.size());
        } else if constexpr (std::is_same_v<V, M::Action>) {
          return at_most("action_id", m.action_id.size(), kMaxName);
        } else if constexpr (std::is_same_v<V, M::DialogEvent>) {
          ORRVIK_TRY(at_most("dialog_form", m.form.size(), kMaxName));
          return check_dialog_event(m.event);
        } else if constexpr (std::is_same_v<V, M::SetSetting>) {
          return at_most("setting_id", m.setting_id.size(), kMaxName);
        } else {
          // A new client message must get a branch above or be listed here, or the build fails.
          static_assert(kIsOneOf<V, M::AuthResponse, M::JoinWorld, M::AddKey, M::RotateKey,
                                 M::Disconnect, M::StartDig, M::CancelDig, M::ViewDistance,
                                 M::Punch, M::SwapOffhand, M::SelectSlot, M::Use>);
          return {};
        }
      },
      message.value);
}

namespace {

// One checker per server message that carries something to bound.

Check check_message(const ServerMessage::ContentSlice& m) {
  // First of an overload set that validate_server_message calls by the message's static type.
  return at_most("content_chunk", m.bytes.size(), kMaxContentChunk);
}

Check check_message(const ServerMessage::BlockEdit& m) {
  // The same mask rule as for a client's BlockDelta.
  return check_edit(m.edit);
}

Check check_message(const ServerMessage::Chat& m) {
  return at_most("chat", m.text.size(), kMaxChat);
}

Check check_message(const ServerMessage::Inventory& m) {
  for (const auto& stack : m.stacks) ORRVIK_TRY(check_stack(stack));
  return {};
}

Check check_message(const ServerMessage::MaterialTable& m) {
  // Defined further down, outside the unnamed namespace, like the other check functions called
  // with a message's contents from here on.
  return check_materials(m.materials);
}

Check check_message(const ServerMessage::PlayerState& m) {
  if (!all_finite(m.pos) || !all_finite(m.vel)) return out_of_range("player_state");
  // A bad riding record gets its own label, and is reached only when position and velocity are
  // finite.
  if (m.riding && !riding_is_valid(*m.riding)) return out_of_range("riding");
  return {};
}

Check check_message(const ServerMessage::DigProgress& m) {
  if (!within(m.progress, 0.0f, 1.0f)) return out_of_range("dig_progress");
  return {};
}

Check check_message(const ServerMessage::SkyTable& m) {
  // cave_fog isn't optional, so this picks the overload that takes a plain bool.
  return atmosphere_ok(all_within(m.cave_fog, 0.0f, 1.0f));
}

Check check_message(const ServerMessage::EntitySpawn& m) {
  return check_entity_spawns(m.entities);
}

Check check_message(const ServerMessage::EntityDespawn& m) {
  return at_most("entity_despawn", m.ids.size(), kMaxEntityRecords);
}

Check check_message(const ServerMessage::EntityState& m) {
  // The count comes first, so an overlong list is refused before its records are walked. The other
  // counted tables follow the same order.
  ORRVIK_TRY(at_most("entity_state", m.deltas.size(), kMaxEntityRecords));
  for (const auto& d : m.deltas) {
    if (!all_finite(d.local) || !all_finite(d.velocity)) return out_of_range("entity_state");
  }
  return {};
}

Check check_message(const ServerMessage::ActionTable& m) {
  // An error from inside the loop names the field but not which action held it.
  ORRVIK_TRY(at_most("action_table", m.actions.size(), kMaxActions));
  for (const auto& a : m.actions) {
    ORRVIK_TRY(at_most("action_id", a.action_id.size(), kMaxName));
    ORRVIK_TRY(at_most("action_mod_id", a.action_mod_id.size(), kMaxName));
    ORRVIK_TRY(at_most("action_description", a.action_description.size(), kMaxActionDescription));
    ORRVIK_TRY(at_most("action_default_key", a.action_default_key.size(), kMaxActionKey));
  }
  return {};
}

Check check_message(const ServerMessage::SoundTable& m) {
  ORRVIK_TRY(at_most("sound_table", m.sounds.size(), kMaxSounds));
  for (const auto& sound : m.sounds) {
    ORRVIK_TRY(at_most("sound_id", sound.sound_id.size(), kMaxName));
    ORRVIK_TRY(at_most("sound_mod_id", sound.sound_mod_id.size(), kMaxName));
  }
  return {};
}

Check check_message(const ServerMessage::ShowDialog& m) {
  return check_dialog(m.form, m.tree);
}

Check check_message(const ServerMessage::UpdateDialog& m) {
  return check_dialog(m.form, m.tree);
}

Check check_message(const ServerMessage::CloseDialog& m) {
  return at_most("dialog_form", m.form.size(), kMaxName);
}

Check check_message(const ServerMessage::ViewContents& m) {
  // Passes the length of the view's name, not the name, since only the length is tested.
  return check_view(m.view.size(), m.slots, m.carried);
}

Check check_message(const ServerMessage::HudScriptTable& m) {
  ORRVIK_TRY(at_most("hud_scripts", m.scripts.size(), kMaxHudScripts));
  for (const auto& script : m.scripts) {
    ORRVIK_TRY(at_most("hud_script_mod_id", script.hud_script_mod_id.size(), kMaxName));
    // This is a number and not a length; at_most serves for both, and the error carries the value
    // itself.
    ORRVIK_TRY(at_most("hud_script_reserve", script.hud_script_reserve, kMaxHudReserve));
  }
  return {};
}

Check check_message(const ServerMessage::SoundBindings& m) {
  ORRVIK_TRY(at_most("sound_bindings", m.bindings.size(), kMaxSoundBindings));
  for (const auto& b : m.bindings) {
    ORRVIK_TRY(at_most("cue", b.cue.size(), kMaxName));
    ORRVIK_TRY(at_most("bound_sound", b.bound_sound.size(), kMaxName));
    ORRVIK_TRY(at_most("binding_mod_id", b.binding_mod_id.size(), kMaxName));
  }
  return {};
}

Check check_message(const ServerMessage::StartLoop& m) {
  ORRVIK_TRY(at_most("loop_id", m.id.size(), kMaxName));
  return at_most("loop_sound", m.sound.size(), kMaxName);
}

Check check_message(const ServerMessage::StopLoop& m) {
  return at_most("loop_id", m.id.size(), kMaxName);
}

Check check_message(const ServerMessage::EntityArmed& m) {
  ORRVIK_TRY(at_most("entity_armed", m.hands.size(), kMaxEntityRecords));
  for (const auto& armed : m.hands) ORRVIK_TRY(check_hands(armed.hands));
  return {};
}

Check check_message(const ServerMessage::HudValues& m) {
  return check_hud_values(m.mod_id.size(), m.values);
}

Check check_message(const ServerMessage::DomainChanged& m) {
  return at_most("domain_changed", m.domain.size(), kMaxName);
}

Check check_message(const ServerMessage::ChunkSummary& m) {
  return at_most("chunk_summary", m.summary.size(), kMaxChunkSummary);
}

Check check_message(const ServerMessage::FontTable& m) {
  ORRVIK_TRY(at_most("font_table", m.fonts.size(), kMaxFonts));
  for (const auto& font : m.fonts) {
    ORRVIK_TRY(at_most("font_id", font.id.size(), kMaxName));
    ORRVIK_TRY(at_most("font_mod_id", font.mod_id.size(), kMaxName));
  }
  return {};
}

Check check_message(const ServerMessage::ModSettings& m) {
  return check_mod_settings(m.settings);
}

Check check_message(const ServerMessage::Particles& m) {
  ORRVIK_TRY(at_most("particles", m.bursts.size(), kMaxBursts));
  for (const auto& burst : m.bursts) {
    // The burst applies its own rules, and one bad burst refuses the whole message.
    if (!burst.is_valid()) return out_of_range("particle_burst");
  }
  return {};
}

Check check_message(const ServerMessage::SkyModifier& m) {
  return atmosphere_ok(m.modifier, sky_modifier_ok);
}

Check check_message(const ServerMessage::Flash& m) {
  return atmosphere_ok(flash_ok(m.flash));
}

Check check_message(const ServerMessage::Precipitation& m) {
  return atmosphere_ok(m.precipitation, precipitation_ok);
}

Check check_message(const ServerMessage::PictureTable& m) {
  ORRVIK_TRY(at_most("picture_table", m.pictures.size(), kMaxPictures));
  for (const auto& picture : m.pictures) {
    ORRVIK_TRY(at_most("picture_id", picture.id.size(), kMaxName));
    ORRVIK_TRY(at_most("picture_mod_id", picture.mod_id.size(), kMaxName));
  }
  return {};
}

Check check_message(const ServerMessage::Theme& m) {
  return check_theme(m.theme);
}

Check check_message(const ServerMessage::CloudLayer& m) {
  // is_valid is a member function, so it is wrapped in a lambda to fit the call test(*record).
  return atmosphere_ok(m.layer, [](const atmosphere::CloudLayer& l) { return l.is_valid(); });
}

Check check_message(const ServerMessage::Clouds& m) {
  return atmosphere_ok(m.clouds, clouds_ok);
}

Check check_message(const ServerMessage::ModelTable& m) {
  return check_models(m.models);
}

Check check_message(const ServerMessage::Abilities& m) {
  return check_abilities(m.abilities.speed, m.abilities.gravity);
}

Check check_message(const ServerMessage::CloudMap& m) {
  return atmosphere_ok(m.map, cloud_map_ok);
}

Check check_message(const ServerMessage::Badge& m) {
  return check_badge(m.badge);
}

Check check_message(const ServerMessage::Lightning& m) {
  return atmosphere_ok(m.bolt.is_valid());
}

Check check_message(const ServerMessage::Rainbow& m) {
  return atmosphere_ok(m.rainbow, rainbow_ok);
}

Check check_message(const ServerMessage::HoverLines& m) {
  ORRVIK_TRY(at_most("hover_lines", m.lines.size(), kMaxHoverLines));
  // Only the text is bounded; the material key is not tested here.
  for (const auto& [material, line] : m.lines) {
    ORRVIK_TRY(at_most("hover_line", line.size(), kMaxHoverLine));
  }
  return {};
}

}  // namespace

// Routes each alternative one of three ways: PlaySound to check_play, the listed ones straight to
// success, the rest to a check_message overload. A new message with neither a list entry nor a
// matching overload fails to compile.
Check validate_server_message(const ServerMessage& message) {
  using S = ServerMessage;
  return std::visit(
      [&message](const auto& m) -> Check {
        using V = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<V, S::PlaySound>) {
          // check_play takes the whole message, which is why the lambda captures it.
          return check_play(message);
        } else if constexpr (kIsOneOf<V, S::Greeting, S::Challenge, S::ModList, S::Joined, S::Chunk,
                                      S::ForgetChunk, S::TaggedBytes, S::Disconnect, S::ToolTable,
                                      S::ChunkLight, S::TimeOfDay, S::ChunkFluid, S::FluidTable,
                                      S::ViewDistanceCap, S::SelectedSlot>) {
          return {};  // nothing in it can be out of range
        } else {
          return check_message(m);
        }
      },
      message.value);
}

// Walks the list twice. If the first material has an empty model id and the second a friction of
// 2, the error is about the friction of the second.
Check check_materials(std::span<const MaterialDef> materials) {
  // Every friction first, so a bad friction anywhere wins over a bad model id before it.
  for (const auto& m : materials) {
    if (!within(m.friction, 0.0f, 1.0f)) {
      return std::unexpected(protocol_error::Invalid{"material `" + m.name + "` has friction " +
                                                     float_text(m.friction) + ", outside 0 to 1"});
    }
  }
  for (const auto& m : materials) {
    if (!m.model) continue;
    // at_most would let a length of 0 through, so the empty id needs its own test. A material
    // without a model leaves the optional unset instead.
    if (m.model->empty()) {
      return std::unexpected(
          protocol_error::Invalid{"material `" + m.name + "` names an empty model id"});
    }
    ORRVIK_TRY(at_most("material_model", m.model->size(), kMaxName));
  }
  return {};
}

Check check_entity_spawns(std::span<const EntityDef> entities) {
  ORRVIK_TRY(at_most("entity_spawn", entities.size(), kMaxEntityRecords));
  for (const auto& e : entities) ORRVIK_TRY(check_entity(e));
  return {};
}

// Accepts any server message and returns success for those that aren't PlaySound, so a caller
// needn't look at the kind first.
Check check_play(const ServerMessage& message) {
  const auto* play = std::get_if<ServerMessage::PlaySound>(&message.value);
  if (play == nullptr) return {};
  ORRVIK_TRY(at_most("sound_id", play->sound.size(), kMaxName));
  if (!all_finite(play->pos) || !all_finite(play->radius, play->gain)) {
    return out_of_range("play_sound");
  }
  return {};
}

// Tests the view name, the slot count, the filled slots in order and then the carried stack.
// Unfilled slots count towards kMaxViewSlots but are otherwise skipped.
Check check_view(std::uint64_t view_len, std::span<const std::optional<StackDef>> slots,
                 const std::optional<StackDef>& carried) {
  ORRVIK_TRY(at_most("view", view_len, kMaxName));
  ORRVIK_TRY(at_most("view_slots", slots.size(), kMaxViewSlots));
  for (const auto& slot : slots) {
    if (slot) ORRVIK_TRY(check_stack(*slot));
  }
  if (carried) return check_stack(*carried);
  return {};
}

Check check_hud_values(std::uint64_t mod_id_len, std::span<const server_message::HudEntry> values) {
  ORRVIK_TRY(at_most("hud_values_mod_id", mod_id_len, kMaxName));
  ORRVIK_TRY(at_most("hud_values", values.size(), kMaxHudValues));
  for (const auto& [key, value] : values) {
    ORRVIK_TRY(at_most("hud_value_key", key.size(), kMaxHudKey));
    // Numbers must be finite and texts are bounded by length. A value of another kind passes once
    // its key is short enough.
    if (const auto* number = std::get_if<hud::state::Number>(&value.kind)) {
      if (!std::isfinite(number->value)) return out_of_range("hud_value_number");
    } else if (const auto* text = std::get_if<hud::state::Text>(&value.kind)) {
      ORRVIK_TRY(at_most("hud_value_text", text->value.size(), kMaxHudText));
    }
  }
  return {};
}

Check check_mod_settings(std::span<const SettingDef> settings) {
  ORRVIK_TRY(at_most("mod_settings", settings.size(), kMaxSettings));
  for (const auto& s : settings) {
    ORRVIK_TRY(at_most("setting_id", s.setting_id.size(), kMaxName));
    ORRVIK_TRY(at_most("setting_mod", s.setting_mod.size(), kMaxName));
    ORRVIK_TRY(at_most("setting_name", s.setting_name.size(), kMaxSettingName));
    ORRVIK_TRY(
        at_most("setting_description", s.setting_description.size(), kMaxSettingDescription));
    // Bounds how many options there are before the loop bounds the length of each.
    ORRVIK_TRY(at_most("setting_options", s.setting_options.size(), kMaxSettingOptions));
    for (const auto& option : s.setting_options) {
      ORRVIK_TRY(at_most("setting_option", option.size(), kMaxSettingOption));
    }
  }
  return {};
}

// No theme at all is valid, and so is a theme that leaves out either font.
Check check_theme(const std::optional<ThemeDef>& theme) {
  if (!theme) return {};
  ORRVIK_TRY(at_most("theme_mod_id", theme->theme_mod_id.size(), kMaxName));
  if (theme->theme_font) ORRVIK_TRY(at_most("theme_font", theme->theme_font->size(), kMaxName));
  if (theme->theme_text_font) {
    ORRVIK_TRY(at_most("theme_text_font", theme->theme_text_font->size(), kMaxName));
  }
  return {};
}

Check check_models(std::span<const ModelDef> models) {
  ORRVIK_TRY(at_most("models", models.size(), kMaxModels));
  for (const auto& m : models) {
    ORRVIK_TRY(at_most("model_id", m.model_id.size(), kMaxName));
    ORRVIK_TRY(at_most("model_mod_id", m.model_mod_id.size(), kMaxName));
    if (!within(m.model_scale, kMinModelScale, kMaxModelScale)) return out_of_range("model_scale");
  }
  return {};
}

// Tests speed before gravity, so if both are bad only speed is reported. Infinities are refused as
// well as NaN, but no range is applied.
Check check_abilities(float speed, float gravity) {
  if (!std::isfinite(speed)) {
    return std::unexpected(
        protocol_error::Invalid{"abilities.speed is " + float_text(speed) + ", not a number"});
  }
  if (!std::isfinite(gravity)) {
    return std::unexpected(
        protocol_error::Invalid{"abilities.gravity is " + float_text(gravity) + ", not a number"});
  }
  return {};
}

Check check_badge(const particle::Badge& badge) {
  // The three limits share one label, so the error doesn't say which was broken.
  if (badge.count > particle::kMaxBadgeCount ||
      !within(badge.seconds, 0.0f, particle::kMaxBadgeSeconds) ||
      !within(badge.size, 0.0f, particle::kMaxBadgeSize)) {
    return out_of_range("badge");
  }
  return {};
}

bool riding_is_valid(const Riding& r) {
  // Zero is refused and kMaxMountExtent itself is allowed. NaN fails as well, since comparisons
  // with it are false.
  const auto extent_ok = [](float v) { return v > 0.0f && v <= kMaxMountExtent; };
  // The seat may lie on either side of zero, so its range is symmetric, while the two shape
  // extents must be positive.
  return all_finite(r.pos) && all_finite(r.vel) && extent_ok(r.shape[0]) && extent_ok(r.shape[1]) &&
         within(r.speed, 0.0f, kMaxMountSpeed) &&
         all_within(r.seat, -kMaxMountExtent, kMaxMountExtent);
}

}  // namespace orrvik_core::proto
