// Waiting on several sources at once (channels, broadcast receivers, intervals) and
// taking one ready item. By default with no fixed priority: each wait starts its scan at a
// source chosen at random, so a busy source cannot starve the others. A select built with
// `kInOrder` always scans from the first source, for loops whose order matters (a
// reader's items before the commands that may end the loop). Networking code only.
//
// A source takes part through three members: `SelectItem` (what it yields),
// `poll_select()` (an item if one is ready, without waiting) and `watch(Wake*)` (raise
// this wake whenever an item may have arrived). A timed source also has
// `select_deadline()` (when it will be ready by itself).
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "net/runtime/wake.h"

namespace orrvik_server::runtime {

template <class S>
concept SelectSource = requires(S& source, Wake* wake) {
  typename S::SelectItem;
  { source.poll_select() } -> std::same_as<std::optional<typename S::SelectItem>>;
  source.watch(wake);
};

/// Asks a `Select` to prefer its sources in the order given.
struct InOrder {};
inline constexpr InOrder kInOrder{};

/// Borrows its sources for its whole life (they must outlive it, and only it may take
/// from them meanwhile). Not movable: the sources hold its wake-up.
template <SelectSource... Sources>
class Select {
 public:
  static constexpr std::size_t kSources = sizeof...(Sources);
  /// The item taken, at the index of the source it came from.
  using Item = std::variant<typename Sources::SelectItem...>;

  /// `seed` drives the random starting points; every source starts enabled.
  explicit Select(std::uint64_t seed, Sources&... sources) : sources_(&sources...), random_(seed) {
    enabled_.fill(true);
  }
  /// The first ready source in the order given is always taken; every source starts
  /// enabled.
  explicit Select(InOrder, Sources&... sources)
      : sources_(&sources...), random_(0), in_order_(true) {
    enabled_.fill(true);
  }
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select() {
    if (wake_) std::apply([](auto*... source) { (source->watch(nullptr), ...); }, sources_);
  }

  /// A disabled source is passed over (its items wait in it).
  void set_enabled(std::size_t index, bool enabled) { enabled_[index] = enabled; }
  bool is_enabled(std::size_t index) const { return enabled_[index]; }

  /// The next item of an enabled source. Every source is polled, from a random one on (the
  /// first one with `kInOrder`) in order and wrapping around, and the first ready one is
  /// taken; when none is ready the
  /// task sleeps until one may be. Throws `asio::system_error` (operation_aborted) when
  /// the task is cancelled while waiting; nothing is taken then.
  asio::awaitable<Item> next() {
    if (!wake_) {
      wake_ = std::make_unique<Wake>(co_await asio::this_coro::executor);
      std::apply([this](auto*... source) { (source->watch(wake_.get()), ...); }, sources_);
    }
    for (;;) {
      const std::size_t start = in_order_ ? 0 : static_cast<std::size_t>(next_random() % kSources);
      for (std::size_t step = 0; step < kSources; ++step) {
        const std::size_t index = (start + step) % kSources;
        if (!enabled_[index]) continue;
        if (auto item = poll_at(index, std::index_sequence_for<Sources...>{})) {
          co_return std::move(*item);
        }
      }
      co_await wake_->wait_until(earliest_deadline().value_or(Wake::Clock::time_point::max()));
    }
  }

 private:
  template <std::size_t I>
  std::optional<Item> poll_one() {
    auto ready = std::get<I>(sources_)->poll_select();
    if (!ready) return std::nullopt;
    return Item(std::in_place_index<I>, std::move(*ready));
  }

  template <std::size_t... I>
  std::optional<Item> poll_at(std::size_t index, std::index_sequence<I...>) {
    std::optional<Item> out;
    ((index == I ? (void)(out = poll_one<I>()) : void()), ...);
    return out;
  }

  std::optional<std::chrono::steady_clock::time_point> earliest_deadline() const {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    std::size_t index = 0;
    std::apply(
        [&](auto*... source) {
          const auto consider = [&](auto* one) {
            if constexpr (requires { one->select_deadline(); }) {
              if (enabled_[index]) {
                if (const auto due = one->select_deadline();
                    due && (!earliest || *due < *earliest)) {
                  earliest = due;
                }
              }
            }
            ++index;
          };
          (consider(source), ...);
        },
        sources_);
    return earliest;
  }

  /// SplitMix64: small, fast, and plenty for picking a starting source.
  std::uint64_t next_random() {
    std::uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  std::tuple<Sources*...> sources_;
  std::array<bool, kSources> enabled_{};
  std::uint64_t random_;
  bool in_order_ = false;       // scan from the first source, never at random
  std::unique_ptr<Wake> wake_;  // raised by every source; made on the first `next`
};

}  // namespace orrvik_server::runtime
