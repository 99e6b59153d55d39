// The reader task over a stream in memory: the channel's bound holds it back, a failure
// is the last item, and cancelling it stops the reading.
#include "net/transport/reader.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/proto/client.h"
#include "tests/net/support/memory_stream.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::transport::endpoint {
namespace {

using namespace std::chrono_literals;
using orrvik_core::proto::ClientMessage;
using Bytes = std::vector<std::uint8_t>;
using testing::eventually;
using testing::MemoryReader;

/// The reader takes its stream by value; the test keeps the bytes and watches them.
struct Borrowed {
  MemoryReader* reader;
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> b) {
    return reader->read_some(b);
  }
};

ClientMessage chat(int i) {
  return ClientMessage{ClientMessage::Chat{"line " + std::to_string(i)}};
}

Bytes framed(const ClientMessage& message) {
  const Bytes payload = *orrvik_core::proto::encode(message);
  const auto head = frame::header(static_cast<std::uint32_t>(payload.size()));
  Bytes out(head.begin(), head.end());
  out.resize(head.size() + payload.size());
  std::memcpy(out.data() + head.size(), payload.data(), payload.size());
  return out;
}

class ReaderTest : public ::testing::Test {
 protected:
  /// Starts a reader over `reader` from inside the runtime, as the serve task does.
  Reader<ClientMessage> start(MemoryReader& reader, ReadRules<ClientMessage> rules = {}) {
    return runtime_.block_on(
        [](runtime::RuntimeHandle rt, MemoryReader* r,
           ReadRules<ClientMessage> rules) -> asio::awaitable<Reader<ClientMessage>> {
          co_return spawn_reader<ClientMessage>(rt, co_await asio::this_coro::executor,
                                                Borrowed{r}, std::move(rules));
        }(runtime_.handle(), &reader, std::move(rules)));
  }

  /// Every item until the channel ends.
  std::vector<ReadItem<ClientMessage>> drain(Reader<ClientMessage>& reader) {
    return runtime_.block_on(
        [](Reader<ClientMessage>* r) -> asio::awaitable<std::vector<ReadItem<ClientMessage>>> {
          std::vector<ReadItem<ClientMessage>> items;
          while (auto item = co_await r->items.recv()) items.push_back(std::move(*item));
          co_return items;
        }(&reader));
  }

  runtime::Runtime runtime_ = testing::start_runtime(2);
};

TEST_F(ReaderTest, ABusyServeTaskHoldsTheReaderBackAtSixtyFourItems) {
  Bytes stream;
  std::vector<std::size_t> ends;  // where each frame ends in the stream
  for (int i = 0; i < 100; ++i) {
    const Bytes one = framed(chat(i));
    stream.insert(stream.end(), one.begin(), one.end());
    ends.push_back(stream.size());
  }
  MemoryReader bytes(stream);
  auto reader = start(bytes);
  // 64 wait in the channel and the reader holds the 65th.
  ASSERT_TRUE(eventually([&] { return bytes.consumed() == ends[64]; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bytes.consumed(), ends[64]);

  auto first = reader.items.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, chat(0));
  // One place free: the 65th goes in and the 66th is read.
  ASSERT_TRUE(eventually([&] { return bytes.consumed() == ends[65]; }));

  const auto rest = drain(reader);
  ASSERT_EQ(rest.size(), 100u);  // 99 messages, then the end of the stream
  for (int i = 1; i < 100; ++i) EXPECT_EQ(rest[static_cast<std::size_t>(i - 1)].value(), chat(i));
  EXPECT_TRUE(rest.back().error().is_early_eof());
}

TEST_F(ReaderTest, TheFirstFailureIsTheLastItem) {
  struct Case {
    const char* name;
    Bytes after;  // what follows one good frame
    bool early_eof;
    std::string text;
  };
  const Case cases[] = {
      {"the stream ends after a whole frame", {}, true, "connection stream failed"},
      {"an empty frame", {0, 0, 0, 0, 9, 9}, false, "peer declared an empty message"},
      {"a frame over the limit",
       {0x00, 0x10, 0x00, 0x01},
       false,
       "peer declared a 1048577-byte message, over the 1048576-byte limit"},
      {"the stream ends inside a header", {0, 0}, true, "connection stream failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = framed(chat(1));
    stream.insert(stream.end(), c.after.begin(), c.after.end());
    MemoryReader bytes(stream);
    auto reader = start(bytes);
    const auto items = drain(reader);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value(), chat(1));
    ASSERT_FALSE(items[1]);
    EXPECT_EQ(items[1].error().is_early_eof(), c.early_eof);
    EXPECT_EQ(items[1].error().message(), c.text);
    // Nothing after a refused header is read.
    if (!c.early_eof) {
      EXPECT_EQ(bytes.consumed(), framed(chat(1)).size() + 4);
    }
  }
}

TEST_F(ReaderTest, DroppingTheGuardCancelsAReaderThatWaitsForRoom) {
  Bytes stream;
  std::size_t full = 0;  // where the 65th frame ends: the reader then waits for room
  for (int i = 0; i < 100; ++i) {
    const Bytes one = framed(chat(i));
    stream.insert(stream.end(), one.begin(), one.end());
    if (i == 64) full = stream.size();
  }
  MemoryReader bytes(stream);
  std::optional<Reader<ClientMessage>> reader = start(bytes);
  ASSERT_TRUE(eventually([&] { return bytes.consumed() == full; }));
  const runtime::Task task = reader->task.task();
  reader.reset();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(bytes.consumed(), full);
}

TEST_F(ReaderTest, QueuedMessagesHoldTheBoundedReaderBackByTheirBytes) {
  // 2 messages of 100 KiB wait within the 256 KiB budget; the reader holds the third.
  const std::string line(100 * 1024, 'x');
  Bytes stream;
  std::vector<std::size_t> ends;
  for (int i = 0; i < 6; ++i) {
    const Bytes one = framed(ClientMessage{ClientMessage::Chat{line}});
    stream.insert(stream.end(), one.begin(), one.end());
    ends.push_back(stream.size());
  }
  MemoryReader bytes(stream);
  auto reader = runtime_.block_on(
      [](runtime::RuntimeHandle rt, MemoryReader* r) -> asio::awaitable<BoundedReader<ClientMessage>> {
        co_return spawn_bounded_reader<ClientMessage>(rt, co_await asio::this_coro::executor,
                                                      Borrowed{r});
      }(runtime_.handle(), &bytes));
  ASSERT_TRUE(eventually([&] { return bytes.consumed() == ends[2]; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bytes.consumed(), ends[2]);
  // Taking one gives its bytes back: the third goes in and the fourth is read.
  {
    auto first = reader.items.try_recv();
    ASSERT_TRUE(first);
  }
  ASSERT_TRUE(eventually([&] { return bytes.consumed() == ends[3]; }));
  const std::size_t items = runtime_.block_on(
      [](BoundedReader<ClientMessage>* r) -> asio::awaitable<std::size_t> {
        std::size_t n = 0;
        while (co_await r->items.recv()) ++n;
        co_return n;
      }(&reader));
  EXPECT_EQ(items, 6u);  // 5 messages, then the end of the stream
}

TEST_F(ReaderTest, AMessageOverItsLimitsOrAFrameOverTheLimitNowEndsTheReaderUnqueued) {
  const auto limit = std::make_shared<std::atomic<std::uint32_t>>(64);
  ReadRules<ClientMessage> rules{limit, [](const ClientMessage& m)
                                            -> std::expected<void, orrvik_core::proto::ProtocolError> {
                                   const auto* chat = std::get_if<ClientMessage::Chat>(&m.value);
                                   if (chat && chat->text.size() > 8) {
                                     return std::unexpected(orrvik_core::proto::ProtocolError(
                                         orrvik_core::proto::protocol_error::FieldTooLarge{
                                             "chat", chat->text.size(), 8}));
                                   }
                                   return {};
                                 }};
  struct Case {
    const char* name;
    ClientMessage second;
    std::string text;
  };
  const Case cases[] = {
      {"a chat over the check's limit", ClientMessage{ClientMessage::Chat{"123456789"}},
       orrvik_core::proto::protocol_error::FieldTooLarge{"chat", 9, 8}.message()},
      {"a frame over the limit of now", ClientMessage{ClientMessage::Chat{std::string(70, 'y')}},
       "peer declared a 72-byte message, over the 64-byte limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = framed(chat(1));
    const Bytes second = framed(c.second);
    stream.insert(stream.end(), second.begin(), second.end());
    MemoryReader bytes(stream);
    auto reader = start(bytes, rules);
    const auto items = drain(reader);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value(), chat(1));
    ASSERT_FALSE(items[1]);
    EXPECT_EQ(items[1].error().message(), c.text);
  }
  // Raised, the limit lets the longer frame through.
  limit->store(1'048'576);
  const ClientMessage longer{ClientMessage::Chat{std::string(70, 'y')}};
  MemoryReader bytes(framed(longer));
  auto reader = start(bytes, ReadRules<ClientMessage>{limit, {}});
  const auto items = drain(reader);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value(), longer);
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
