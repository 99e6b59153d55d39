#include "net/transport/impair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/proto/message.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::transport::impair {
namespace {

using namespace std::chrono_literals;
using orrvik_core::proto::ClientMessage;
using Clock = std::chrono::steady_clock;

/// What a memory send stream saw, shared with the test after the stream moved away.
struct Seen {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  std::vector<Clock::time_point> write_times;  // one per write that took bytes
  std::size_t fail_after = SIZE_MAX;           // writes that succeed before all fail
  bool dropped = false;                        // the stream was destroyed

  bool is_dropped() {
    std::lock_guard lock(mutex);
    return dropped;
  }
  std::vector<std::uint8_t> snapshot() {
    std::lock_guard lock(mutex);
    return bytes;
  }
};

class MemorySend : public SendStream {
 public:
  explicit MemorySend(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  ~MemorySend() override {
    std::lock_guard lock(seen_->mutex);
    seen_->dropped = true;
  }
  asio::awaitable<std::expected<std::size_t, StreamError>> write_some(
      std::span<const std::uint8_t> data) override {
    co_return put(data);
  }

 private:
  std::expected<std::size_t, StreamError> put(std::span<const std::uint8_t> data) {
    std::lock_guard lock(seen_->mutex);
    if (seen_->write_times.size() >= seen_->fail_after) {
      return std::unexpected(StreamError(stream_error::Reset{}));
    }
    seen_->bytes.insert(seen_->bytes.end(), data.begin(), data.end());
    seen_->write_times.push_back(Clock::now());
    return data.size();
  }
  std::shared_ptr<Seen> seen_;
};

ClientMessage chat(int n) {
  return ClientMessage{ClientMessage::Chat{std::to_string(n)}};
}

/// The complete frames at the start of `bytes`, decoded (a frame still being written is
/// left out).
std::vector<ClientMessage> frames_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<ClientMessage> out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const std::uint32_t len =
        frame::declared_length(std::span<const std::uint8_t, 4>(bytes.data() + at, 4));
    if (bytes.size() - at - 4 < len) break;
    auto message = orrvik_core::proto::decode<ClientMessage>(std::span(bytes.data() + at + 4, len));
    EXPECT_TRUE(message);
    if (!message) break;
    out.push_back(*message);
    at += 4 + len;
  }
  return out;
}

class LinkTest : public ::testing::Test {
 protected:
  /// A link over a fresh memory stream; `seen` observes it.
  Link make_link(std::shared_ptr<Seen>& seen) {
    seen = std::make_shared<Seen>();
    return Link(runtime_.handle(), std::make_unique<MemorySend>(seen));
  }

  std::expected<void, FrameError> write(Link& link, const ClientMessage& message) {
    return runtime_.block_on(link.write(message));
  }

  runtime::Runtime runtime_ = testing::start_runtime(2);
};

TEST_F(LinkTest, DirectLinkWritesFramesAtOnce) {
  std::shared_ptr<Seen> seen;
  Link link = make_link(seen);
  link.impair({0, 9, 0});  // a delay of 0 keeps the link direct
  ASSERT_TRUE(write(link, chat(1)));
  ASSERT_TRUE(write(link, chat(2)));
  EXPECT_EQ(frames_of(seen->snapshot()), (std::vector<ClientMessage>{chat(1), chat(2)}));
}

TEST_F(LinkTest, FullLossDropsEverythingAndSucceeds) {
  for (const std::uint32_t percent : {100u, 250u}) {
    std::shared_ptr<Seen> seen;
    Link link = make_link(seen);
    link.impair({0, 1, percent});
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(write(link, chat(i)));
    EXPECT_TRUE(seen->snapshot().empty());
  }
}

TEST_F(LinkTest, OneSeedLosesTheSameMessages) {
  // The draw worked out from the stream's raw outputs: r = high word of w · 100, drawn
  // again while the low word is under 16 (2^64 mod 100).
  orrvik_core::detgen::StreamRng raw(7, 0, 0, 0, "link:loss");
  std::vector<ClientMessage> expected;
  for (int i = 0; i < 200; ++i) {
    unsigned __int128 product = 0;
    do {
      product = static_cast<unsigned __int128>(raw.next_u64()) * 100;
    } while (static_cast<std::uint64_t>(product) < 16);
    if (static_cast<std::uint64_t>(product >> 64) >= 30) expected.push_back(chat(i));
  }
  ASSERT_GT(expected.size(), 100u);
  ASSERT_LT(expected.size(), 180u);

  std::shared_ptr<Seen> first_seen, second_seen;
  Link first = make_link(first_seen);
  Link second = make_link(second_seen);
  first.impair({0, 7, 30});
  second.impair({0, 7, 30});
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(write(first, chat(i)));
    ASSERT_TRUE(write(second, chat(i)));
  }
  EXPECT_EQ(frames_of(first_seen->snapshot()), expected);
  EXPECT_EQ(second_seen->snapshot(), first_seen->snapshot());

  // The same settings again restart the sequence of decisions.
  first.impair({0, 7, 30});
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write(first, chat(i)));
  std::vector<ClientMessage> twice = expected;
  twice.insert(twice.end(), expected.begin(), expected.end());
  EXPECT_EQ(frames_of(first_seen->snapshot()), twice);
}

TEST_F(LinkTest, DelayedMessagesLeaveLateAndInOrder) {
  std::shared_ptr<Seen> seen;
  Link link = make_link(seen);
  link.impair({200, 0, 0});
  const auto start = Clock::now();
  ASSERT_TRUE(write(link, chat(1)));
  ASSERT_TRUE(write(link, chat(2)));
  // A delay of 0 keeps the writer: the next message waits behind the earlier ones.
  link.impair({0, 0, 0});
  ASSERT_TRUE(write(link, chat(3)));
  EXPECT_TRUE(seen->snapshot().empty());
  ASSERT_TRUE(testing::eventually([&] { return frames_of(seen->snapshot()).size() == 3; }));
  EXPECT_EQ(frames_of(seen->snapshot()), (std::vector<ClientMessage>{chat(1), chat(2), chat(3)}));
  std::lock_guard lock(seen->mutex);
  for (const auto& t : seen->write_times) EXPECT_GE(t - start, 200ms);
}

TEST_F(LinkTest, AWriterThatFailedEndsEveryLaterWrite) {
  std::shared_ptr<Seen> seen;
  Link link = make_link(seen);
  seen->fail_after = 0;
  link.impair({1, 0, 0});
  EXPECT_FALSE(link.writer_ended());
  ASSERT_TRUE(write(link, chat(1)));  // queued; its write fails later
  ASSERT_TRUE(testing::eventually([&] { return link.writer_ended(); }));
  ASSERT_TRUE(testing::eventually([&] { return seen->is_dropped(); }));
  const auto failed = write(link, chat(2));
  ASSERT_FALSE(failed);
  const auto* stream = failed.error().get<frame_error::Stream>();
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->failure.is<stream_error::BrokenPipe>());
  EXPECT_EQ(orrvik_core::format_error_chain(failed.error()),
            "connection stream failed\ncaused by: the delayed writer ended");
  // A message the loss draw drops still succeeds.
  link.impair({0, 0, 100});
  EXPECT_TRUE(write(link, chat(3)));
}

TEST_F(LinkTest, OversizedMessagesAreRefusedOnBothPaths) {
  // Tag (1 byte) + length varint (3 bytes) + text: 1,048,577 bytes encoded.
  const ClientMessage huge{ClientMessage::Chat{std::string(1048573, 'x')}};
  ASSERT_EQ(orrvik_core::proto::encode(huge).error().message(),
            "message is 1048577 bytes, over the 1048576-byte limit");
  for (const std::uint64_t delay : {0u, 1u}) {
    std::shared_ptr<Seen> seen;
    Link link = make_link(seen);
    link.impair({delay, 0, 0});
    const auto failed = write(link, huge);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<frame_error::Protocol>());
    EXPECT_EQ(failed.error().message(), "message is 1048577 bytes, over the 1048576-byte limit");
    // Nothing was queued or written: the next message is the first frame.
    ASSERT_TRUE(write(link, chat(1)));
    // Bytes can show before the whole frame does: wait for the frame itself.
    ASSERT_TRUE(testing::eventually([&] { return !frames_of(seen->snapshot()).empty(); }));
    EXPECT_EQ(frames_of(seen->snapshot()), std::vector<ClientMessage>{chat(1)});
  }
}

TEST_F(LinkTest, DroppingTheLinkStopsTheWriterAndLosesTheQueue) {
  std::shared_ptr<Seen> seen;
  {
    Link link = make_link(seen);
    link.impair({60000, 0, 0});
    ASSERT_TRUE(write(link, chat(1)));
  }
  ASSERT_TRUE(testing::eventually([&] { return seen->is_dropped(); }));
  EXPECT_TRUE(seen->snapshot().empty());
}

}  // namespace
}  // namespace orrvik_server::transport::impair
