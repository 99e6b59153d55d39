/*
 * Keeps the decoded model and texture files of the current model table within a byte budget,
 * shared between models that name the same file. An entry starts as Waiting, becomes Decoding when
 * `start` hands out a job, and ends as Ready or Failed when `finish` brings the result; `abandon`
 * sends it back to Waiting. Adopting a table checks the budget first, then drops what the table no
 * longer names and lists in `wants` the models to be told about each file. `arrived` starts the
 * decoding of files whose bytes came later. Results leave as events and jobs in an `Outcome`, or,
 * for events, through a sink called while the mutex is held.
 */
#include "client/net/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "client/looks/icons.h"

namespace client::net {

namespace {

using orrvik_core::model::Model;
using orrvik_core::proto::ModelDef;

/// The bits a scale is told apart by; none for a scale that leaves the model as it is
/// (within 2^−23 of 1, or not finite: the scaling leaves such a model unchanged).
std::optional<std::uint32_t> scale_bits(float scale) {
  if (!std::isfinite(scale) || std::fabs(scale - 1.0f) <= std::numeric_limits<float>::epsilon()) {
    return std::nullopt;
  }
  // The bit pattern serves as an exact key for sets and maps: 2.0 gives 0x40000000, and two models
  // share a scaled copy when their scales match bit for bit.
  return std::bit_cast<std::uint32_t>(scale);
}

template <class T>
std::uint64_t vector_bytes(const std::vector<T>& items) {
  // Capacity rather than size, because the budget is about memory held, including room a vector
  // reserved and did not fill.
  return items.capacity() * sizeof(T);
}

std::string failure_text(ContentStore::Kind kind, const ModelDef& model, const std::string& error) {
  if (kind == ContentStore::Kind::Model) {
    return fmt::format("`{}`'s model `{}` would not load and nothing will be drawn for it: {}",
                       model.model_mod_id, model.model_id, error);
  }
  return fmt::format(
      "`{}`'s model `{}` has a texture that would not decode; it will be drawn matte white: {}",
      model.model_mod_id, model.model_id, error);
}

constexpr std::string_view kModelsUndrawn = "the models past that are not drawn";

}  // namespace

std::uint64_t decoded_bytes(const texture::Image& image) {
  return sizeof(image) + vector_bytes(image.pixels);
}

std::uint64_t decoded_bytes(const Model& model) {
  std::uint64_t bytes = sizeof(model) + vector_bytes(model.vertices) + vector_bytes(model.indices) +
                        vector_bytes(model.skin.joints) + vector_bytes(model.clips);
  // The vectors' own elements are counted above; the loops add what those elements own in turn,
  // such as names and channel data.
  for (const auto& joint : model.skin.joints) bytes += joint.name.capacity();
  for (const auto& clip : model.clips) {
    bytes += clip.name.capacity() + vector_bytes(clip.channels);
    for (const auto& channel : clip.channels) {
      bytes += vector_bytes(channel.times) + vector_bytes(channel.values);
    }
  }
  return bytes;
}

// Reads the decoded size from the header alone, at four bytes a pixel, so a file can be weighed
// before it is decoded. A 256 by 256 picture gives 262144. Returns none when the bytes do not
// start like a PNG.
std::optional<std::uint64_t> png_decoded_bytes(std::span<const std::uint8_t> bytes) {
  // The signature, then the first chunk, which must be the header: length 13, "IHDR",
  // width and height big-endian.
  static constexpr std::array<std::uint8_t, 16> kStart{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                                       0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // 24 bytes are the 16 compared here plus four each for width and height, so the reads below stay
  // in bounds.
  if (bytes.size() < 24 || !std::equal(kStart.begin(), kStart.end(), bytes.begin())) {
    return std::nullopt;
  }
  // Each of the upper bytes is widened before its shift; as a plain int, a top byte of 0x80 or
  // more would reach the sign bit.
  const auto word = [&](std::size_t at) {
    return std::uint64_t{bytes[at]} << 24 | std::uint64_t{bytes[at + 1]} << 16 |
           std::uint64_t{bytes[at + 2]} << 8 | bytes[at + 3];
  };
  return word(16) * word(20) * 4;
}

// The size is rounded up and the limit down, so a table one byte over a 64 MiB limit reads as 65
// MiB against 64 rather than as two equal numbers.
std::string over_budget_text(std::string_view table, std::uint64_t bytes, std::uint64_t limit,
                             std::string_view consequence) {
  return fmt::format(
      "the server's {} was refused: its files would take {} MiB decoded, more than the {} MiB "
      "this client keeps of a server's content; {}",
      table, (bytes + (1u << 20) - 1) >> 20, limit >> 20, consequence);
}

// Takes no lock itself, so the caller must hold the mutex. `seen` must have an entry for each
// model and texture file the table names, since `at` throws for a missing key. On refusal the
// error is the size needed.
std::expected<ContentStore::Outcome, std::uint64_t> ContentStore::adopt_locked(
    std::vector<ModelDef> table, const std::map<Key, Seen>& seen) {
  // A later definition of the same id wins.
  std::map<std::string, ModelDef> next;
  for (auto& model : table) next.insert_or_assign(model.model_id, std::move(model));

  // What the table would hold: each file once, what it holds or else its estimate, and each
  // model file once more for every other scale it is drawn at.
  const auto base = [&](const Key& key) {
    const auto held = entries_.find(key);
    if (held != entries_.end() && held->second.state == State::Ready) {
      // A ready model's `bytes` also include its scaled copies, so its unscaled size is measured
      // afresh; the loop over scales below adds the copies.
      return held->second.model ? decoded_bytes(*held->second.model) : held->second.bytes;
    }
    return seen.at(key).estimate;
  };
  // A 10 MiB model file drawn at scales 1, 2, 2 and 3 needs 30 MiB: once as it is, once for 2 and
  // once for 3.
  std::uint64_t need = 0;
  for (const auto& [key, _] : seen) need += base(key);
  std::set<std::pair<Hash, std::uint32_t>> scales;
  for (const auto& [id, model] : next) {
    const auto bits = scale_bits(model.model_scale);
    if (model.model && bits && scales.emplace(*model.model, *bits).second) {
      need += base({Kind::Model, *model.model});
    }
  }
  // Nothing in the store has changed up to here, so a refused table leaves the earlier one
  // working. A need equal to the limit is accepted.
  if (need > limit_) return std::unexpected(need);

  // Each accepted table may give one budget warning of its own.
  warned_ = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (seen.contains(it->first)) {
      // The list is rebuilt from the new table below. The state stays, so a decode under way goes
      // on and a failed file is not tried again.
      it->second.wants.clear();
      // Variants no model of the table is drawn at any more go.
      for (auto variant = it->second.scaled.begin(); variant != it->second.scaled.end();) {
        if (scales.contains({it->first.hash, variant->first})) {
          ++variant;
        } else {
          const std::uint64_t bytes = decoded_bytes(*variant->second);
          // The entry's charge and the total go down together; otherwise the budget would drift
          // from what is held.
          it->second.bytes -= bytes;
          used_ -= bytes;
          variant = it->second.scaled.erase(variant);
        }
      }
      ++it;
    } else {
      used_ -= it->second.bytes;
      // A job still decoding this file finds no entry, or one of another generation, and its
      // result is dropped.
      it = entries_.erase(it);
    }
  }

  Outcome out;
  std::vector<std::string> ids;
  ids.reserve(next.size());
  for (const auto& [id, model] : next) ids.push_back(id);
  // The table's ids go ahead of the ready events, so the receiver knows the names those events
  // refer to.
  out.events.emplace_back(Event::Models{std::move(ids)});
  const auto want = [&](Kind kind, const std::optional<Hash>& hash, const ModelDef& model,
                        bool unchanged) {
    if (!hash) return;
    const Key key{kind, *hash};
    auto [it, added] = entries_.try_emplace(key);
    Entry& entry = it->second;
    // A new file is charged its estimate at once, before its bytes are decoded; a second model
    // naming it finds the entry and adds no charge.
    if (added) charge(entry, seen.at(key).estimate);
    // An unchanged model whose file is not ready must still be listed, because its earlier want
    // was cleared above.
    if (unchanged && entry.state == State::Ready) return;  // the session has it already
    entry.wants.push_back(model);
  };
  for (const auto& [id, model] : next) {
    // `current_` still holds the previous table here and is replaced at the end, after these
    // comparisons.
    const auto before = current_.find(id);
    const ModelDef* was = before == current_.end() ? nullptr : &before->second;
    want(Kind::Model, model.model, model,
         was != nullptr && was->model == model.model &&
             scale_bits(was->model_scale) == scale_bits(model.model_scale));
    // Scale is not compared for textures, since it does not alter the image delivered.
    want(Kind::Image, model.texture, model, was != nullptr && was->texture == model.texture);
  }
  for (auto& [key, entry] : entries_) {
    if (entry.wants.empty()) continue;
    switch (entry.state) {
      case State::Ready:
        deliver(entry, key.kind, out.events);
        break;
      case State::Failed:  // told when it failed
        entry.wants.clear();
        break;
      case State::Waiting:
        // A file not at hand stays Waiting until `arrived` is called for it.
        if (seen.at(key).at_hand) out.jobs.push_back(start(key, entry));
        break;
      case State::Decoding:
        break;
    }
  }
  current_ = std::move(next);
  return out;
}

// Marks the entry before the job leaves, so the same file is not started twice. The fresh
// generation ties the result to this very start.
ContentStore::Job ContentStore::start(const Key& key, Entry& entry) {
  entry.state = State::Decoding;
  entry.generation = next_generation_++;
  return {key, entry.generation};
}

void ContentStore::charge(Entry& entry, std::uint64_t bytes) {
  used_ = used_ - entry.bytes + bytes;
  entry.bytes = bytes;
}

// Gives up on a file and frees its charge. `total` is a copy, so the warning keeps the size that
// broke the limit even after the charge drops to zero.
void ContentStore::refuse(Entry& entry, std::uint64_t total, std::vector<Event>& events) {
  entry.state = State::Failed;
  entry.image.reset();
  entry.model.reset();
  entry.scaled.clear();
  entry.wants.clear();
  charge(entry, 0);
  if (!std::exchange(warned_, true)) {
    events.emplace_back(
        Event::Warning{over_budget_text("model table", total, limit_, kModelsUndrawn)});
  }
}

// Needs a Ready entry. Taking the wants out leaves the list empty, so no model is told twice.
void ContentStore::deliver(Entry& entry, Kind kind, std::vector<Event>& events) {
  for (ModelDef& model : std::exchange(entry.wants, {})) {
    if (kind == Kind::Image) {
      events.emplace_back(Event::ModelTextureReady{std::move(model.model_id), entry.image});
      continue;
    }
    std::shared_ptr<const Model> shaped = entry.model;
    if (const auto bits = scale_bits(model.model_scale)) {
      // The first model at a scale makes the copy and charges it on top of the entry; later ones
      // at that scale share it. A 10 MiB model wanted at 1 and 2 ends up charged about 20 MiB.
      auto& variant = entry.scaled[*bits];
      if (!variant) {
        variant = std::make_shared<const Model>(icons::scaled(*entry.model, model.model_scale));
        charge(entry, entry.bytes + decoded_bytes(*variant));
      }
      shaped = variant;
    }
    events.emplace_back(Event::ModelReady{std::move(model.model_id), std::move(shaped)});
  }
}

// Callers hold the mutex, so events reach the sink in the order the store changed. The sink should
// therefore be brief and not call back into the store. Without a sink the events stay in the
// outcome.
void ContentStore::pour(Outcome& outcome, const Sink& sink) {
  if (!sink) return;
  for (Event& event : outcome.events) sink(std::move(event));
  outcome.events.clear();
}

ContentStore::Outcome ContentStore::arrived(const Hash& hash,
                                            const std::map<Kind, std::uint64_t>& estimate,
                                            const Sink& sink) {
  std::lock_guard lock(mutex_);
  Outcome out;
  for (const auto& [kind, bytes] : estimate) {
    const auto it = entries_.find({kind, hash});
    // Repeated arrivals, and files the table does not name, change nothing.
    if (it == entries_.end() || it->second.state != State::Waiting) continue;
    Entry& entry = it->second;
    charge(entry, bytes);
    // With a limit of 100 and 90 used, an entry going from 10 to 25 makes 105: it is refused, and
    // 80 remain used.
    if (used_ > limit_) {
      refuse(entry, used_, out.events);
    } else {
      out.jobs.push_back(start(it->first, entry));
    }
  }
  pour(out, sink);
  return out;
}

template <class T>
ContentStore::Outcome ContentStore::finish_with(const Job& job,
                                                std::expected<T, std::string> value) {
  Outcome out;
  const auto it = entries_.find(job.key);
  // Only the latest start of an entry may complete it. If a file was dropped and then named again,
  // the older job carries a stale generation and is ignored.
  if (it == entries_.end() || it->second.generation != job.generation ||
      it->second.state != State::Decoding) {
    return out;
  }
  Entry& entry = it->second;
  if (!value) {
    if (!entry.wants.empty()) {
      out.events.emplace_back(
          Event::Warning{failure_text(job.key.kind, entry.wants.front(), value.error())});
    }
    entry.state = State::Failed;
    entry.wants.clear();
    charge(entry, 0);
    return out;
  }
  // The decoded size, and the scaled copies the waiting models need, checked before any
  // is kept.
  const std::uint64_t bytes = decoded_bytes(*value);
  std::set<std::uint32_t> scales;
  if constexpr (std::is_same_v<T, Model>) {
    for (const ModelDef& model : entry.wants) {
      if (const auto bits = scale_bits(model.model_scale)) scales.insert(*bits);
    }
  }
  // The estimate is swapped for the real size, taking each scaled copy to be as large as the
  // original: 50 used, an estimate of 10, 12 decoded and two scales give 50 - 10 + 36 = 76.
  const std::uint64_t total = used_ - entry.bytes + bytes * (1 + scales.size());
  if (total > limit_) {
    refuse(entry, total, out.events);
    return out;
  }
  if constexpr (std::is_same_v<T, Model>) {
    entry.model = std::make_shared<const Model>(std::move(*value));
  } else {
    entry.image = std::make_shared<const texture::Image>(std::move(*value));
  }
  // The base charge and the Ready state come before `deliver`, which adds the scaled copies to
  // that charge.
  charge(entry, bytes);
  entry.state = State::Ready;
  deliver(entry, job.key.kind, out.events);
  return out;
}

ContentStore::Outcome ContentStore::finish(const Job& job,
                                           std::expected<texture::Image, std::string> image,
                                           const Sink& sink) {
  std::lock_guard lock(mutex_);
  auto out = finish_with(job, std::move(image));
  pour(out, sink);
  return out;
}

ContentStore::Outcome ContentStore::finish(const Job& job, std::expected<Model, std::string> model,
                                           const Sink& sink) {
  std::lock_guard lock(mutex_);
  auto out = finish_with(job, std::move(model));
  pour(out, sink);
  return out;
}

// For a job that will bring no result: wants and charge stay, so a later arrival or table can
// start the file again.
void ContentStore::abandon(const Job& job) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(job.key);
  if (it != entries_.end() && it->second.generation == job.generation &&
      it->second.state == State::Decoding) {
    it->second.state = State::Waiting;
  }
}

std::set<ContentStore::Key> ContentStore::ready() const {
  std::lock_guard lock(mutex_);
  std::set<Key> out;
  for (const auto& [key, entry] : entries_) {
    if (entry.state == State::Ready) out.insert(key);
  }
  return out;
}

bool ContentStore::waits_for(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(std::array{Kind::Image, Kind::Model}, [&](Kind kind) {
    const auto it = entries_.find({kind, hash});
    return it != entries_.end() && it->second.state == State::Waiting;
  });
}

// Includes the estimates of files not decoded yet, as well as scaled copies.
std::uint64_t ContentStore::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

// Counts entries in whatever state, failed ones too; a hash used both as model and as image counts
// twice.
std::size_t ContentStore::files() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace client::net
