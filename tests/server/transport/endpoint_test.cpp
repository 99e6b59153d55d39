// The endpoint's small pure parts: the chunk an edit touches, the server configuration
// built from a certificate, and the reason a refused frame closes a connection with.
#include "server/transport/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/server/support/quic.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::transport::endpoint {
namespace {

using orrvik_core::ChunkPos;
using orrvik_core::proto::Edit;

// Each table pairs a coordinate with the chunk that must hold it, including both sides of a chunk
// edge below zero, where rounding toward zero would go wrong: cell -49 divided by 48 would
// truncate to chunk -1, but it lies in chunk -2.
TEST(ChunkOf, CellEditsDivideByFortyEightAndBlockEditsShiftByFour) {
  struct Case {
    std::int32_t at;
    std::int32_t chunk;
  };
  // Cells: 48 to a chunk, floor division; blocks: 16 to a chunk, arithmetic shift.
  const Case cells[] = {{-1, -1}, {0, 0}, {47, 0}, {48, 1}, {-48, -1}, {-49, -2}};
  const Case blocks[] = {{-1, -1}, {0, 0}, {15, 0}, {16, 1}, {-16, -1}, {-17, -2}};
  for (const Case& c : cells) {
    // Only one axis carries the value while the other two stay 0, so a mixed-up axis shows as
    // chunk (0, 1, 0) where (1, 0, 0) is wanted.
    for (int axis = 0; axis < 3; ++axis) {
      orrvik_core::SubNodePos at{};
      ChunkPos want{};
      (axis == 0 ? at.x : axis == 1 ? at.y : at.z) = c.at;
      (axis == 0 ? want.x : axis == 1 ? want.y : want.z) = c.chunk;
      EXPECT_EQ(chunk_of(Edit{Edit::SubNode{at, 1}}), want) << "cell " << c.at << " axis " << axis;
    }
  }
  for (const Case& c : blocks) {
    for (int axis = 0; axis < 3; ++axis) {
      orrvik_core::BlockPos at{};
      ChunkPos want{};
      (axis == 0 ? at.x : axis == 1 ? at.y : at.z) = c.at;
      (axis == 0 ? want.x : axis == 1 ? want.y : want.z) = c.chunk;
      EXPECT_EQ(chunk_of(Edit{Edit::Block{at, 1}}), want) << "block " << c.at << " axis " << axis;
      // A partial edit is placed by its block position, so it shares the block table: 16 is
      // already chunk 1 here, while a cell at 16 is still in chunk 0.
      EXPECT_EQ(chunk_of(Edit{Edit::Partial{at, 1, 7}}), want) << "partial " << c.at;
    }
  }
}

TEST(ServerConfig, TakesTheProgramsTimingsAndRefusesAKeyThatDoesNotFit) {
  const auto config = server_config(testing::test_cert());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->idle_timeout, std::chrono::milliseconds(30'000));
  // The keep-alive has to stay well under the idle timeout, or a quiet but living connection would
  // expire between two of them.
  EXPECT_EQ(config->keep_alive, std::chrono::milliseconds(10'000));

  ServerCert broken = testing::test_cert();
  // The copy keeps its certificate and the key its length; only the key's bytes change, so the
  // refusal must come from the key's content and not from an empty or short one.
  broken.key.assign(broken.key.size(), 0x30);
  const auto refused = server_config(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not configure TLS from the server certificate");
  EXPECT_NE(refused.error().source(), nullptr);
}

TEST(Bind, AnAddressInUseIsABindErrorNamingIt) {
  auto runtime = testing::start_runtime(1);
  auto first = testing::bind_server(runtime, testing::short_server_config());
  const auto taken = *first.local_addr();
  // `first` is still in scope and holds the port, which is what makes this second bind fail.
  const auto second = runtime.block_on(bind(taken, testing::test_cert()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "could not bind " + taken.to_string());
  ASSERT_NE(second.error().source(), nullptr);
}

TEST(SocketAddr, ParsesAndShowsBothFamilies) {
  EXPECT_EQ(quic::SocketAddr::parse("0.0.0.0:47811")->to_string(), "0.0.0.0:47811");
  EXPECT_EQ(quic::SocketAddr::parse("[::1]:9")->to_string(), "[::1]:9");
  EXPECT_EQ(quic::SocketAddr::parse("127.0.0.1:65535")->port(), 65535);
  // In order: no port, a port over 16 bits, an empty port, IPv6 without brackets, no colon after
  // the bracket, and a host name, which is not resolved.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:", "::1:9", "[::1]9", "x:1"}) {
    EXPECT_FALSE(quic::SocketAddr::parse(bad)) << bad;
  }
}

TEST(FrameErrorReason, IsRejectedWithTheErrorsText) {
  // The peer is told only the outer text: the early end inside the stream error does not appear in
  // the reason. The size case is one byte over the limit of 1,048,576.
  const std::vector<std::pair<FrameError, std::string>> cases = {
      {FrameError::stream(StreamError(stream_error::EarlyEof{})), "connection stream failed"},
      {FrameError(frame_error::Empty{}), "peer declared an empty message"},
      {FrameError(frame_error::TooLarge{1'048'577}),
       "peer declared a 1048577-byte message, over the 1048576-byte limit"},
      {FrameError::protocol(orrvik_core::proto::protocol_error::Malformed{}), "malformed message"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(frame_error_reason(error),
              (orrvik_core::proto::DisconnectReason{orrvik_core::proto::DisconnectReason::Rejected{text}}));
  }
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
