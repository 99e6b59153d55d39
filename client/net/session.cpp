#include "client/net/session.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/net/dispatch.h"
#include "client/net/pending.h"
#include "client/net/picture_names.h"
#include "client/trust.h"
#include "core/proto/validate.h"
#include "core/session/session.h"
#include "net/runtime/select.h"
#include "net/runtime/wake.h"
#include "net/transport/reader.h"

namespace client::net {

namespace {

namespace proto = orrvik_core::proto;
namespace sm = proto::server_message;
namespace cm = proto::client_message;
namespace runtime = orrvik_server::runtime;
namespace transport = orrvik_server::transport;
using orrvik_core::session::kProtocolVersion;
using transport::FrameError;

class SteadyClock final : public JoinClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::optional<Clock::time_point> wake_at(Clock::time_point deadline) const override {
    return deadline;
  }
  void watch(runtime::Wake*) override {}
};

/// The quic stream's send half as the impairment link writes to it.
class QuicSend final : public transport::impair::SendStream {
 public:
  explicit QuicSend(quic::SendStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::expected<std::size_t, transport::StreamError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    return stream_.write_some(bytes);
  }
  std::expected<void, transport::StreamError> finish() override { return stream_.finish(); }

 private:
  quic::SendStream stream_;
};

/// The join deadline as a source of the session's select: ready once the clock reached it.
class DeadlineSource {
 public:
  using SelectItem = std::monostate;

  DeadlineSource(JoinClock& clock, JoinClock::Clock::time_point due) : clock_(clock), due_(due) {}

  std::optional<SelectItem> poll_select() {
    if (clock_.now() >= due_) return SelectItem{};
    return std::nullopt;
  }
  void watch(runtime::Wake* wake) { clock_.watch(wake); }
  std::optional<JoinClock::Clock::time_point> select_deadline() const {
    return clock_.wake_at(due_);
  }

 private:
  JoinClock& clock_;
  JoinClock::Clock::time_point due_;
};

using ReadItem = transport::endpoint::ReadItem<proto::ServerMessage>;

/// One session's state, for the whole connection. Every handler that can end the session
/// answers false after it sent the closing event.
class Session {
 public:
  /// Takes the connection, the endpoint and the send half out of `connected`.
  Session(Connected& connected, orrvik_core::identity::Identity identity, cache::ContentCache cache,
          std::shared_ptr<Outbox> events, runtime::RuntimeHandle runtime, SessionSeams seams)
      : connection_(std::move(connected.connection)),
        endpoint_(std::move(connected.endpoint)),
        fingerprint_(connected.fingerprint),
        identity_(std::move(identity)),
        cache_(cache.with_write_limit(cache::kMaxSessionWriteBytes)),
        events_(std::move(events)),
        runtime_(std::move(runtime)),
        decoders_(std::move(seams.decoders)),
        clock_(std::move(seams.clock)),
        link_(runtime_, std::make_unique<QuicSend>(std::move(connected.send))) {}

  asio::awaitable<void> run(Connected& connected, std::string display_name,
                            runtime::UnboundedReceiver<Command>& commands,
                            const transport::impair::Impairment& impairment);

 private:
  // Messages the session handles itself; the rest were dispatched to events already.
  asio::awaitable<bool> on(sm::Challenge& m);
  asio::awaitable<bool> on(sm::ContentSlice& m);
  asio::awaitable<bool> on(sm::Disconnect& m);
  asio::awaitable<bool> on(sm::MaterialTable& m);
  asio::awaitable<bool> on(sm::SoundTable& m);
  asio::awaitable<bool> on(sm::HudScriptTable& m);
  asio::awaitable<bool> on(sm::FontTable& m);
  asio::awaitable<bool> on(sm::PictureTable& m);
  asio::awaitable<bool> on(sm::ModelTable& m);
  asio::awaitable<bool> on(sm::ShowDialog& m) { return show_dialog(m.form, m.tree, m.compact); }
  asio::awaitable<bool> on(sm::UpdateDialog& m) { return show_dialog(m.form, m.tree, m.compact); }
  asio::awaitable<bool> on(sm::CloseDialog& m);
  template <class M>
  asio::awaitable<bool> on(M&) {
    co_return true;  // dispatched before it reached the session
  }

  asio::awaitable<bool> on_read(std::optional<ReadItem>& item);
  asio::awaitable<bool> on_command(std::optional<Command>& command);
  asio::awaitable<bool> show_dialog(std::string& form, orrvik_core::ui::tree::Tree& tree,
                                    bool compact);

  /// Writes the requests for the `missing` hashes and remembers them as asked for by
  /// `asker` (unless another message asked first).
  asio::awaitable<std::expected<void, FrameError>> request(const std::vector<Hash>& missing,
                                                           Asker asker);
  /// Makes `wants` what `namer` names, offers those the cache holds, and returns the ones
  /// still to ask for (none for a dialog past the open limit).
  std::vector<Hash> note_pictures(const PictureNamer& namer, const std::vector<Hash>& wants);
  /// The missing hashes among `wanted`, each once.
  std::vector<Hash> missing(const std::vector<Hash>& wanted) const {
    return cache_.missing(wanted);
  }
  /// Emits the materials and asks to join.
  asio::awaitable<bool> emit_and_join();
  /// `emit_and_join` when the join was not asked for yet, a material table is held and no
  /// texture is awaited any more.
  asio::awaitable<bool> join_check();
  asio::awaitable<bool> leave();
  /// Returns once fewer than `kMaxQueuedEvents` events wait for the in-world session (at
  /// once, mostly), or when it is gone.
  asio::awaitable<void> wait_for_room();

  bool warn(std::string text) {
    events_->send(Event::Warning{std::move(text)});
    return true;
  }
  bool end(std::string text) {
    events_->close(std::move(text));
    return false;
  }
  Decoding decoding() const { return Decoding{runtime_, decoders_, events_, decode_queue_}; }
  /// Offers picture `hash` unless it was decoded or is on its way: a picture is decoded
  /// once while it stays named, however many dialogs show it. False when it was not
  /// queued now.
  bool offer_picture_once(const Hash& hash);
  bool deadline_takes_part() const { return !join_sent_ && !pending_.materials.empty(); }

  quic::Connection connection_;
  quic::Endpoint endpoint_;
  trust::Fingerprint fingerprint_;
  orrvik_core::identity::Identity identity_;
  cache::ContentCache cache_;
  std::shared_ptr<Outbox> events_;
  runtime::RuntimeHandle runtime_;
  std::shared_ptr<const Decoders> decoders_;
  std::shared_ptr<JoinClock> clock_;
  transport::impair::Link link_;  // every client message goes through it

  Pending pending_;         // assets in transit, the material table, the awaited textures
  bool join_sent_ = false;  // JoinWorld was written
  bool requests_capped_ = false;  // the player was told of hashes past kMaxRequested
  // The kept tables, against which completed assets are offered.
  std::vector<proto::SoundDef> sounds_;
  // The session's decoded sounds by file, and the bound on their weight.
  std::shared_ptr<audio::SoundShelf> sound_shelf_ = std::make_shared<audio::SoundShelf>();
  std::vector<proto::HudScriptDef> hud_scripts_;
  std::vector<proto::FontDef> fonts_;
  // The current model table's files, decoded once each and charged against the budget.
  std::shared_ptr<ContentStore> content_ = std::make_shared<ContentStore>();
  // What the current picture table and the open dialogs name, each decoded once while named.
  std::shared_ptr<PictureNames> pictures_ = std::make_shared<PictureNames>();
  std::shared_ptr<DecodeQueue> decode_queue_ = std::make_shared<DecodeQueue>();
};

std::string frame_text(const FrameError& error) {
  return error.message();
}

asio::awaitable<void> Session::run(Connected& connected, std::string display_name,
                                   runtime::UnboundedReceiver<Command>& commands,
                                   const transport::impair::Impairment& impairment) {
  link_.impair(impairment);
  events_->send(
      Event::Connected{connected.address, trust::to_hex(fingerprint_), connected.pinned_now});
  const proto::ClientMessage greeting{
      cm::Hello{kProtocolVersion, identity_.public_key().bytes(), std::move(display_name)}};
  if (auto hello = co_await link_.write(greeting); !hello) {
    end("could not greet the server: " + frame_text(hello.error()));
    co_return;
  }
  DeadlineSource deadline(*clock_, clock_->now() + kJoinDeadline);
  auto reader = transport::endpoint::spawn_reader<proto::ServerMessage>(
      runtime_, co_await asio::this_coro::executor, std::move(connected.recv));

  runtime::Select select(runtime::kInOrder, reader.items, commands, deadline);
  for (;;) {
    select.set_enabled(2, deadline_takes_part());
    auto item = co_await select.next();
    bool goes_on = true;
    switch (item.index()) {
      case 0:
        goes_on = co_await on_read(std::get<0>(item));
        break;
      case 1:
        goes_on = co_await on_command(std::get<1>(item));
        break;
      default:
        warn(std::to_string(pending_.awaited_textures.size()) +
             " of this server's textures did not arrive in time; those blocks will draw as "
             "missing-texture placeholders.");
        pending_.awaited_textures.clear();
        goes_on = co_await join_check();
        break;
    }
    if (!goes_on) co_return;
  }
}

asio::awaitable<void> Session::wait_for_room() {
  if (events_->queued() < kMaxQueuedEvents) co_return;
  runtime::Wake pause(co_await asio::this_coro::executor);
  while (events_->queued() >= kMaxQueuedEvents) {
    co_await pause.wait_until(runtime::Wake::Clock::now() + kRoomPoll);
  }
}

asio::awaitable<bool> Session::on_read(std::optional<ReadItem>& item) {
  if (!item) co_return end("the server closed the connection");
  if (!item->has_value()) {
    const FrameError& error = item->error();
    if (error.is_early_eof()) co_return end("the server closed the connection");
    co_return end("connection lost: " + frame_text(error));
  }
  proto::ServerMessage& message = **item;
  if (auto valid = proto::validate_server_message(message); !valid) {
    co_return end("the server sent a message that failed validation: " + valid.error().message());
  }
  Routed routed = dispatch(message);
  if (Event* event = std::get_if<Event>(&routed)) {
    events_->send(std::move(*event));
    co_await wait_for_room();
    co_return true;
  }
  if (std::holds_alternative<route::Ignored>(routed)) co_return true;
  co_return co_await std::visit([this](auto& m) { return on(m); }, message.value);
}

asio::awaitable<bool> Session::on_command(std::optional<Command>& command) {
  if (!command || std::holds_alternative<Command::Leave>(command->value)) {
    co_return co_await leave();
  }
  if (const auto* impair = std::get_if<Command::Impair>(&command->value)) {
    link_.impair(impair->settings);
  } else if (auto message = to_client_message(std::move(*command))) {
    if (auto sent = co_await link_.write(*message); !sent) {
      co_return end("could not send to the server: " + frame_text(sent.error()));
    }
  }
  co_return co_await join_check();
}

asio::awaitable<bool> Session::leave() {
  const proto::ClientMessage goodbye{cm::Disconnect{}};
  (void)co_await link_.write(goodbye);
  (void)link_.finish();
  connection_.close(0, "bye");
  co_await endpoint_.wait_idle();
  co_return end("you left");
}

// Every message is written from a named value: GCC 12 destroys a temporary that lives
// across a suspension inside a `co_await` expression too early.

asio::awaitable<bool> Session::on(sm::Challenge& m) {
  const auto payload =
      orrvik_core::identity::challenge_payload(m.nonce, fingerprint_, kProtocolVersion);
  proto::WireSignature signature{identity_.sign(payload)};
  const proto::ClientMessage answer{cm::AuthResponse{signature}};
  if (auto sent = co_await link_.write(answer); !sent) {
    co_return end("could not answer the challenge: " + frame_text(sent.error()));
  }
  co_return true;
}

asio::awaitable<bool> Session::on(sm::Disconnect& m) {
  co_return end(describe(m.reason));
}

asio::awaitable<std::expected<void, FrameError>> Session::request(const std::vector<Hash>& missing,
                                                                  Asker asker) {
  const std::vector<Hash> ask = note_requested(pending_, missing, asker);
  if (ask.size() < missing.size() && !std::exchange(requests_capped_, true)) {
    warn("the server named more than " + std::to_string(kMaxRequested) +
         " assets still in transit; the ones past them are not asked for");
  }
  for (auto& one : content_requests(ask)) {
    const proto::ClientMessage message{std::move(one)};
    if (auto sent = co_await link_.write(message); !sent) co_return sent;
  }
  co_return std::expected<void, FrameError>{};
}

asio::awaitable<bool> Session::emit_and_join() {
  emit_materials(pending_, *decoders_, *events_);
  const proto::ClientMessage join{cm::JoinWorld{}};
  if (auto sent = co_await link_.write(join); !sent) {
    co_return end("could not ask to join: " + frame_text(sent.error()));
  }
  join_sent_ = true;
  co_return true;
}

asio::awaitable<bool> Session::join_check() {
  if (join_sent_ || pending_.materials.empty() || !pending_.awaited_textures.empty()) {
    co_return true;
  }
  co_return co_await emit_and_join();
}

asio::awaitable<bool> Session::on(sm::MaterialTable& m) {
  pending_.materials = std::move(m.materials);
  const std::vector<Hash> wants = wanted(pending_.materials);
  bool refused = false;
  for (const Hash& hash : wants) {
    if (refused || pending_.received.contains(hash)) continue;
    if (auto bytes = cache_.get(hash)) {
      const auto span = bytes->span();
      refused = !hold_received(pending_, hash, std::vector<std::uint8_t>(span.begin(), span.end()));
    }
  }
  // Said once for the table: the textures past the bound draw as placeholders.
  if (refused) warn(over_held_text(Asker::Materials));
  const std::vector<Hash> absent = missing(wants);
  pending_.awaited_textures = std::set<Hash>(absent.begin(), absent.end());
  if (absent.empty()) co_return co_await emit_and_join();
  if (auto sent = co_await request(absent, Asker::Materials); !sent) {
    co_return end("could not ask for content: " + frame_text(sent.error()));
  }
  co_return true;
}

asio::awaitable<bool> Session::on(sm::SoundTable& m) {
  const std::vector<Hash> wants = wanted(m.sounds);
  const std::vector<Hash> absent = missing(wants);
  sounds_ = m.sounds;
  sound_shelf_->renew_note();
  // The table goes first, so that the session knows the names of every sound then offered.
  events_->send(Event::Sounds{std::move(m.sounds)});
  const Decoding with = decoding();
  for (const Hash& hash : std::set<Hash>(wants.begin(), wants.end())) {
    offer_sound(hash, sounds_, cache_, with, sound_shelf_);
  }
  if (!absent.empty()) {
    if (auto sent = co_await request(absent, Asker::Sounds); !sent) {
      warn("could not ask for sounds: " + frame_text(sent.error()));
    }
  }
  co_return true;
}

asio::awaitable<bool> Session::on(sm::HudScriptTable& m) {
  const std::vector<Hash> absent = missing(wanted(m.scripts));
  for (const proto::HudScriptDef& script : m.scripts) offer_hud_script(script, cache_, *events_);
  if (!absent.empty()) {
    if (auto sent = co_await request(absent, Asker::HudScripts); !sent) {
      warn("could not ask for the HUD scripts: " + frame_text(sent.error()));
    }
  }
  std::uint16_t reserve = 0;
  for (const proto::HudScriptDef& script : m.scripts) {
    reserve = std::max(reserve, script.hud_script_reserve);
  }
  events_->send(Event::HudReserve{reserve});
  hud_scripts_ = std::move(m.scripts);
  co_return true;
}

asio::awaitable<bool> Session::on(sm::FontTable& m) {
  const std::vector<Hash> absent = missing(wanted(m.fonts));
  for (const proto::FontDef& font : m.fonts) offer_font(font, cache_, *events_);
  fonts_ = std::move(m.fonts);
  if (!absent.empty()) {
    if (auto sent = co_await request(absent, Asker::Fonts); !sent) {
      co_return end("could not ask for the fonts: " + frame_text(sent.error()));
    }
  }
  co_return true;
}

bool Session::offer_picture_once(const Hash& hash) {
  if (pictures_->offered(hash) || !offer_picture(hash, cache_, decoding(), pictures_)) {
    return false;
  }
  pictures_->set_offered(hash);
  return true;
}

std::vector<Hash> Session::note_pictures(const PictureNamer& namer,
                                         const std::vector<Hash>& wants) {
  if (!pictures_->name(namer, wants, *events_)) return {};
  std::vector<Hash> unsettled;  // neither decoded nor on their way
  for (const Hash& hash : wants) {
    if (!pictures_->offered(hash) && !offer_picture_once(hash)) unsettled.push_back(hash);
  }
  return missing(unsettled);
}

asio::awaitable<bool> Session::on(sm::PictureTable& m) {
  // A new table replaces the old one: what only the old one named is let go.
  const std::vector<Hash> absent = note_pictures(std::nullopt, wanted(m.pictures));
  if (!absent.empty()) {
    if (auto sent = co_await request(absent, Asker::Pictures); !sent) {
      co_return end("could not ask for the pictures: " + frame_text(sent.error()));
    }
  }
  co_return true;
}

asio::awaitable<bool> Session::on(sm::ModelTable& m) {
  const std::vector<Hash> absent = missing(wanted(m.models));
  // A refused table asks for nothing: the one before it stays.
  if (!offer_models(std::move(m.models), cache_, decoding(), content_)) co_return true;
  if (!absent.empty()) {
    if (auto sent = co_await request(absent, Asker::Models); !sent) {
      warn("could not ask for the models: " + frame_text(sent.error()));
    }
  }
  co_return true;
}

asio::awaitable<bool> Session::show_dialog(std::string& form, orrvik_core::ui::tree::Tree& tree,
                                           bool compact) {
  // An update replaces what the dialog named before.
  const std::vector<Hash> absent = note_pictures(form, wanted(tree));
  if (!absent.empty()) {
    if (auto sent = co_await request(absent, Asker::Dialog); !sent) {
      co_return end("could not ask for a dialog's pictures: " + frame_text(sent.error()));
    }
  }
  events_->send(Event::DialogShown{std::move(form),
                                   std::make_unique<orrvik_core::ui::tree::Tree>(std::move(tree)),
                                   static_cast<std::uint8_t>(compact)});
  co_return true;
}

asio::awaitable<bool> Session::on(sm::CloseDialog& m) {
  pictures_->forget(m.form, *events_);
  events_->send(Event::DialogClosed{std::move(m.form)});
  co_return true;
}

asio::awaitable<bool> Session::on(sm::ContentSlice& m) {
  const SliceResult result = accept_slice(pending_, cache_, m.hash, m.offset, m.total, m.bytes);
  if (const auto* refused = std::get_if<slice::Refused>(&result)) {
    warn(refused->text);
  } else if (std::holds_alternative<slice::Unasked>(result)) {
    warn(std::string(kUnaskedText));
  } else if (std::holds_alternative<slice::Complete>(result)) {
    const Decoding with = decoding();
    offer_sound(m.hash, sounds_, cache_, with, sound_shelf_);
    for (const proto::HudScriptDef& script : hud_scripts_) {
      if (script.hash == m.hash) offer_hud_script(script, cache_, *events_);
    }
    if (pictures_->named(m.hash)) offer_picture_once(m.hash);
    for (const proto::FontDef& font : fonts_) {
      if (font.hash == m.hash) offer_font(font, cache_, *events_);
    }
    offer_model_files(m.hash, cache_, with, content_);
  }
  co_return co_await join_check();
}

}  // namespace

std::shared_ptr<JoinClock> JoinClock::steady() {
  return std::make_shared<SteadyClock>();
}

JoinClock::Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::watch(runtime::Wake* wake) {
  std::lock_guard lock(mutex_);
  watcher_ = wake;
}

void ManualClock::advance(Clock::duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  if (watcher_ != nullptr) watcher_->notify();
}

std::string describe(const proto::DisconnectReason& reason) {
  return reason.text();
}

asio::awaitable<void> session(Connected connected, orrvik_core::identity::Identity identity,
                              std::string display_name, cache::ContentCache cache,
                              std::shared_ptr<Outbox> events,
                              runtime::UnboundedReceiver<Command> commands,
                              transport::impair::Impairment impairment,
                              runtime::RuntimeHandle runtime, SessionSeams seams) {
  // However the task ends, the in-world session hears of it with a reason: a fault that
  // escapes would otherwise leave the world frozen with no word. (A close sent before
  // makes these do nothing.) The fault still reaches the runtime's log.
  try {
    Session state(connected, std::move(identity), std::move(cache), events, std::move(runtime),
                  std::move(seams));
    co_await state.run(connected, std::move(display_name), commands, impairment);
  } catch (const std::exception& error) {
    events->close(std::string("the connection failed: ") + error.what());
    throw;
  } catch (...) {
    events->close("the connection failed");
    throw;
  }
  events->close("the connection ended");
}

}  // namespace client::net
