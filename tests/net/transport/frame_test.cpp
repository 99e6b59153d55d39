#include "net/transport/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/fields.h"
#include "core/proto/client.h"
#include "tests/net/support/memory_stream.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::transport {
namespace {

using orrvik_core::proto::ClientMessage;
using testing::MemoryReader;
using testing::MemoryWriter;
using Bytes = std::vector<std::uint8_t>;

/// A message that is only a byte string: its encoding is the count's varint and the
/// bytes, so its size can be set exactly.
struct Blob {
  Bytes bytes;
  static constexpr orrvik_core::Fields<&Blob::bytes> fields{};
  bool operator==(const Blob&) const = default;
};

/// A blob whose encoding is exactly `encoded` bytes (at least 3 and below 2^21 + 3).
Blob blob_encoding_to(std::size_t encoded) {
  const std::size_t varint = encoded >= 16384 + 3 ? 3 : encoded >= 128 + 2 ? 2 : 1;
  Blob blob{Bytes(encoded - varint)};
  for (std::size_t i = 0; i < blob.bytes.size(); ++i) blob.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(orrvik_core::proto::encode_to_vec(blob).size(), encoded);
  return blob;
}

Bytes framed(const Bytes& payload) {
  const auto head = frame::header(static_cast<std::uint32_t>(payload.size()));
  // Copied by hand: GCC 12 at -O3 warns falsely about a range insert after the header.
  Bytes out(head.size() + payload.size());
  std::memcpy(out.data(), head.data(), head.size());
  if (!payload.empty()) std::memcpy(out.data() + head.size(), payload.data(), payload.size());
  return out;
}

Bytes encoded(const ClientMessage& message) {
  return *orrvik_core::proto::encode(message);
}

class FrameTest : public ::testing::Test {
 protected:
  template <class M>
  std::expected<M, FrameError> read(MemoryReader& reader) {
    return runtime_.block_on(frame::read<M>(reader));
  }
  template <class M>
  std::expected<void, FrameError> write(MemoryWriter& writer, const M& message) {
    return runtime_.block_on(frame::write(writer, message));
  }

  runtime::Runtime runtime_ = testing::start_runtime(1);
};

TEST_F(FrameTest, TheLargestMessageIsWrittenWithItsHeaderInTwoWrites) {
  const Blob blob = blob_encoding_to(1'048'576);
  MemoryWriter writer;
  ASSERT_TRUE(write(writer, blob));
  ASSERT_EQ(writer.bytes.size(), 4u + 1'048'576u);
  EXPECT_EQ(Bytes(writer.bytes.begin(), writer.bytes.begin() + 4), (Bytes{0x00, 0x10, 0x00, 0x00}));
  EXPECT_EQ(writer.writes, 2u);

  MemoryReader reader(writer.bytes);
  const auto back = read<Blob>(reader);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, blob);
}

TEST_F(FrameTest, AMessageOverTheLimitIsRefusedAndNothingIsWritten) {
  MemoryWriter writer;
  const auto result = write(writer, blob_encoding_to(1'048'577));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<frame_error::Protocol>());
  EXPECT_EQ(result.error().message(), "message is 1048577 bytes, over the 1048576-byte limit");
  EXPECT_TRUE(writer.bytes.empty());
  EXPECT_EQ(writer.writes, 0u);
}

TEST_F(FrameTest, AppendedFramesAreTheWrittenOnesAndAnOversizedOneAddsNothing) {
  // Frames gathered in memory for one write: the same bytes as writing each, the largest
  // payload included; one over the limit fails as the write does and leaves the rest.
  const ClientMessage chat{ClientMessage::Chat{"hello there"}};
  const Blob largest = blob_encoding_to(1'048'576);
  Bytes gathered;
  ASSERT_TRUE(frame::append(gathered, chat));
  ASSERT_TRUE(frame::append(gathered, largest));
  const Bytes before = gathered;
  const auto refused = frame::append(gathered, blob_encoding_to(1'048'577));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "message is 1048577 bytes, over the 1048576-byte limit");
  EXPECT_EQ(gathered, before);

  MemoryWriter writer;
  ASSERT_TRUE(write(writer, chat));
  ASSERT_TRUE(write(writer, largest));
  EXPECT_EQ(gathered, writer.bytes);
}

TEST_F(FrameTest, ShortWritesAreRepeatedUntilEveryByteIsTaken) {
  const ClientMessage message{ClientMessage::Chat{"hello there"}};
  MemoryWriter writer(3);
  ASSERT_TRUE(write(writer, message));
  EXPECT_EQ(writer.bytes, framed(encoded(message)));
}

TEST_F(FrameTest, AFailedOrEmptyWriteEndsTheFrameWithAStreamError) {
  const ClientMessage message{ClientMessage::Chat{"hello"}};
  MemoryWriter failing;
  failing.capacity = 2;
  failing.failure = StreamError(stream_error::Reset{});
  const auto failed = write(failing, message);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<frame_error::Stream>());
  EXPECT_TRUE(failed.error().get<frame_error::Stream>()->failure.is<stream_error::Reset>());
  EXPECT_EQ(orrvik_core::format_error_chain(failed.error()),
            "connection stream failed\ncaused by: connection reset");
  EXPECT_EQ(failing.bytes, (Bytes{0x00, 0x00}));  // part of the frame is on the stream

  MemoryWriter stalled;
  stalled.capacity = 6;  // the header and two payload bytes, then writes take nothing
  const auto zero = write(stalled, message);
  ASSERT_FALSE(zero);
  ASSERT_TRUE(zero.error().is<frame_error::Stream>());
  EXPECT_TRUE(zero.error().get<frame_error::Stream>()->failure.is<stream_error::WriteZero>());
  EXPECT_FALSE(zero.error().is_early_eof());
}

struct ReadCase {
  const char* name;
  Bytes stream;
  std::string error;         // the display text expected
  bool early_eof = false;    // a stream error for an early end
  std::size_t consumed = 0;  // bytes read from the stream by then
};

TEST_F(FrameTest, RefusedFramesGiveTheirErrorsAndReadNoFurther) {
  const Bytes chat = encoded(ClientMessage{ClientMessage::Chat{"hi"}});
  Bytes chat_and_one = chat;
  chat_and_one.push_back(0x00);
  const Bytes bad_variant = {0x7F};
  Bytes partial_payload = framed(chat);
  partial_payload.resize(partial_payload.size() - 1);

  const std::vector<ReadCase> cases = {
      {"empty", {0, 0, 0, 0, 0xAA, 0xBB}, "peer declared an empty message", false, 4},
      {"too large",
       {0x00, 0x10, 0x00, 0x01, 0xAA},
       "peer declared a 1048577-byte message, over the 1048576-byte limit",
       false,
       4},
      {"largest length",
       {0xFF, 0xFF, 0xFF, 0xFF},
       "peer declared a 4294967295-byte message, over the 1048576-byte limit",
       false,
       4},
      {"clean end between frames", {}, "connection stream failed", true, 0},
      {"end inside the header", {0x00, 0x00}, "connection stream failed", true, 2},
      {"end inside the payload", partial_payload, "connection stream failed", true,
       partial_payload.size()},
      {"trailing byte", framed(chat_and_one), "message decoded with 1 trailing bytes", false,
       4 + chat_and_one.size()},
      {"not a message", framed(bad_variant), "malformed message", false, 5},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader reader(c.stream);
    const auto result = read<ClientMessage>(reader);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(result.error().is_early_eof(), c.early_eof);
    EXPECT_EQ(reader.consumed(), c.consumed);
  }
}

TEST_F(FrameTest, TheLengthIsBigEndian) {
  const Blob blob = blob_encoding_to(256);
  const Bytes stream = framed(*orrvik_core::proto::encode(blob));
  ASSERT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x00}));
  MemoryReader reader(stream);
  const auto back = read<Blob>(reader);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, blob);
}

TEST_F(FrameTest, FramesFollowOneAnotherThroughPartialReads) {
  const std::vector<ClientMessage> messages = {
      ClientMessage{ClientMessage::Chat{"one"}},
      ClientMessage{ClientMessage::Chat{std::string(300, 'x')}},
      ClientMessage{ClientMessage::Chat{"three"}},
  };
  Bytes stream;
  for (const auto& m : messages) {
    const Bytes f = framed(encoded(m));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  MemoryReader reader(stream, 1);  // one byte per read
  for (const auto& m : messages) {
    const auto back = read<ClientMessage>(reader);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  const auto end = read<ClientMessage>(reader);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is_early_eof());
}

TEST_F(FrameTest, AFailedReadIsAStreamErrorThatIsNotAnEarlyEnd) {
  MemoryReader reader({0x00, 0x00, 0x00});
  reader.failure = StreamError(stream_error::NotConnected{});
  const auto result = read<ClientMessage>(reader);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().is_early_eof());
  EXPECT_EQ(orrvik_core::format_error_chain(result.error()),
            "connection stream failed\ncaused by: not connected");
}

/// A reader that notes, at each read, how far the buffer it is offered reaches past what
/// has arrived: the frame reader's allocation ahead of the peer.
struct Watching {
  MemoryReader* inner;
  std::size_t ahead = 0;  // the most buffer offered beyond the bytes taken so far
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> b) {
    const std::size_t payload = inner->consumed() > 4 ? inner->consumed() - 4 : 0;
    ahead = std::max(ahead, b.size() > payload ? b.size() - payload : 0);
    return inner->read_some(b);
  }
};

TEST_F(FrameTest, ThePayloadBufferGrowsAsBytesArriveNotByTheDeclaredLength) {
  // A frame declaring 1 MiB of which 10 bytes come: the reader offers 16 KiB, not 1 MiB.
  Bytes declared = {0x00, 0x10, 0x00, 0x00};
  declared.resize(declared.size() + 10, 0xAB);
  MemoryReader few(declared);
  Watching watching{&few};
  const auto cut = runtime_.block_on(frame::read<Blob>(watching));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is_early_eof());
  EXPECT_LE(watching.ahead, frame::kFirstGrowthBytes);

  // The largest frame, arriving 4 KiB at a time, is still read whole, the buffer at most
  // double what has come (never more than 16 KiB ahead of it).
  const Blob blob = blob_encoding_to(1'048'576);
  MemoryReader whole(framed(*orrvik_core::proto::encode(blob)), 4096);
  Watching growing{&whole};
  const auto back = runtime_.block_on(frame::read<Blob>(growing));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, blob);
  EXPECT_LE(growing.ahead, frame::kFirstGrowthBytes);
}

TEST_F(FrameTest, AFrameOverTheCallersLimitIsRefusedAfterItsHeader) {
  MemoryReader reader(framed(encoded(ClientMessage{ClientMessage::Chat{std::string(200, 'x')}})));
  const auto result = runtime_.block_on(frame::read<ClientMessage>(reader, 128));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "peer declared a 203-byte message, over the 128-byte limit");
  EXPECT_EQ(reader.consumed(), 4u);
}

}  // namespace
}  // namespace orrvik_server::transport
