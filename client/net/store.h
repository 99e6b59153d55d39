// The decoded files of a server's model table, once per content hash: a model file or a
// texture named by many models is decoded once and the one decoded value is shared by every
// model that names it, wherever it goes (the interface's icons, the renderer). The store
// keeps what the current table names and nothing else: a new table lets go of every file
// the old one named and the new one does not, and the in-world session drops the models of
// ids the new table lacks. What the current table names is charged against one budget; a
// table that would pass it is refused whole, and a file that proves larger than its estimate
// is refused alone. Every member is safe to call from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "client/net/events.h"
#include "client/texture/image.h"
#include "core/model/model.h"
#include "core/proto/records.h"

namespace client::net {

using Hash = orrvik_core::proto::Bytes32;

/// Most bytes of decoded files a server's tables may have this client hold or decode: the
/// model table's models and textures while it is current, and the block textures of a
/// material table while they are decoded one after another into their tiles. 256 MiB is 32
/// textures of the largest size the decoder takes, far above what real content uses; with
/// the sound shelf's and the picture store's own 256 MiB and one GPU copy of each distinct
/// model texture, the client stays well under 1 GiB of resident memory under any of these
/// floods.
inline constexpr std::uint64_t kMaxDecodedContentBytes = std::uint64_t{256} << 20;

/// Bytes a decoded value takes in memory.
std::uint64_t decoded_bytes(const texture::Image& image);
std::uint64_t decoded_bytes(const orrvik_core::model::Model& model);

/// What a PNG will take decoded, as its header states it (width × height × 4); none when
/// the bytes do not start as a PNG.
std::optional<std::uint64_t> png_decoded_bytes(std::span<const std::uint8_t> bytes);

class ContentStore {
 public:
  enum class Kind : std::uint8_t { Image, Model };
  struct Key {
    Kind kind = Kind::Image;
    Hash hash{};
    auto operator<=>(const Key&) const = default;
  };
  /// A decode the session is to start: the file, and the generation its result is for.
  struct Job {
    Key key;
    std::uint64_t generation = 0;
  };
  /// What a change of the store leaves to send and to start.
  struct Outcome {
    std::vector<Event> events;  // in the order to send them
    std::vector<Job> jobs;      // decodes to queue
  };
  /// Where a change's events go, in the order of the changes: it is called under the
  /// store's lock, so that a decode finishing as a new table comes in cannot send the old
  /// table's model after the new table's ids. Without one the events stay in the outcome.
  using Sink = std::function<void(Event)>;
  /// A file a table names: whether the cache holds it, and what it is thought to take
  /// decoded (0 when not at hand).
  struct Seen {
    bool at_hand = false;
    std::uint64_t estimate = 0;
  };

  explicit ContentStore(std::uint64_t limit = kMaxDecodedContentBytes) : limit_(limit) {}

  /// Makes `table` the current model table, unless the files it names would take more than
  /// the limit decoded (`see` tells of each file; files held already count what they hold):
  /// then nothing changes and the answer is the bytes it would need. Otherwise the answer starts
  /// with `Event::Models` naming the table's ids, then the ready events of every model whose model
  /// or texture is new or changed since the last table and is decoded already; its jobs are the
  /// decodes to start of the files at hand. Files the old table named and this one does not are let
  /// go.
  template <class See>
  std::expected<Outcome, std::uint64_t> adopt(std::vector<orrvik_core::proto::ModelDef> table,
                                              See see, const Sink& sink = {});

  /// The decodes to start now that `hash` arrived, which takes `estimate` decoded (for a
  /// file of each kind): every file of that hash the current table waits for. One that
  /// would take the total past the limit is refused instead, with the table's warning.
  Outcome arrived(const Hash& hash, const std::map<Kind, std::uint64_t>& estimate,
                  const Sink& sink = {});
  /// Whether the current table waits for the bytes of `hash`.
  bool waits_for(const Hash& hash) const;

  /// Ends the decode `job` with its value or the decoder's error text: the events to send.
  /// Nothing when the file is no longer named or was named anew since the job started.
  Outcome finish(const Job& job, std::expected<texture::Image, std::string> image,
                 const Sink& sink = {});
  Outcome finish(const Job& job, std::expected<orrvik_core::model::Model, std::string> model,
                 const Sink& sink = {});
  /// Ends the decode `job` without a value (not queued, or gone from the cache): the file
  /// waits for its bytes again.
  void abandon(const Job& job);

  std::uint64_t used() const;
  std::uint64_t limit() const { return limit_; }
  /// How many files the store holds or waits for.
  std::size_t files() const;

 private:
  enum class State : std::uint8_t { Waiting, Decoding, Ready, Failed };
  struct Entry {
    std::uint64_t bytes = 0;  // charged: the estimate until decoded
    State state = State::Waiting;
    std::uint64_t generation = 0;
    std::shared_ptr<const texture::Image> image;
    std::shared_ptr<const orrvik_core::model::Model> model;  // as the file has it
    // The model with a scale other than 1 applied, by the scale's bits; charged with it.
    std::map<std::uint32_t, std::shared_ptr<const orrvik_core::model::Model>> scaled;
    std::vector<orrvik_core::proto::ModelDef> wants;  // whose event waits on this file
  };

  std::expected<Outcome, std::uint64_t> adopt_locked(
      std::vector<orrvik_core::proto::ModelDef> table, const std::map<Key, Seen>& seen);
  /// Starts the decode of `entry` under `key`.
  Job start(const Key& key, Entry& entry);
  /// The events of `entry`'s waiting definitions, now that it is ready; the scaled
  /// variants they need are made and charged.
  void deliver(Entry& entry, Kind kind, std::vector<Event>& events);
  /// Refuses `entry`, which would take the total to `total`: the table's warning, told
  /// once per table.
  void refuse(Entry& entry, std::uint64_t total, std::vector<Event>& events);
  void charge(Entry& entry, std::uint64_t bytes);
  /// The files decoded and held.
  std::set<Key> ready() const;
  template <class T>
  Outcome finish_with(const Job& job, std::expected<T, std::string> value);
  /// Hands the events of `outcome` to `sink`, when there is one.
  static void pour(Outcome& outcome, const Sink& sink);

  const std::uint64_t limit_;
  mutable std::mutex mutex_;  // guards all below
  std::map<Key, Entry> entries_;
  std::map<std::string, orrvik_core::proto::ModelDef> current_;  // the table, by model id
  std::uint64_t used_ = 0;                                       // the sum of the entries' bytes
  std::uint64_t next_generation_ = 1;
  bool warned_ = false;  // the current table's refusal was told
};

/// The warning that refuses the server's `table` (its name, "model table" …), whose files
/// would take `bytes` decoded, past `limit`; `consequence` says what then is drawn.
std::string over_budget_text(std::string_view table, std::uint64_t bytes, std::uint64_t limit,
                             std::string_view consequence);

template <class See>
std::expected<ContentStore::Outcome, std::uint64_t> ContentStore::adopt(
    std::vector<orrvik_core::proto::ModelDef> table, See see, const Sink& sink) {
  // Asked outside the lock, since it reads the cache; of the files held already nothing
  // need be seen.
  std::map<Key, Seen> seen;
  const std::set<Key> held = ready();
  const auto note = [&](Kind kind, const std::optional<Hash>& hash) {
    if (!hash || seen.contains({kind, *hash})) return;
    seen.emplace(Key{kind, *hash}, held.contains({kind, *hash}) ? Seen{} : see(kind, *hash));
  };
  for (const auto& model : table) {
    note(Kind::Model, model.model);
    note(Kind::Image, model.texture);
  }
  std::lock_guard lock(mutex_);
  auto outcome = adopt_locked(std::move(table), seen);
  if (outcome) pour(*outcome, sink);
  return outcome;
}

}  // namespace client::net
