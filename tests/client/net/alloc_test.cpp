// What a hostile server's declared sizes cost the client: a frame that declares 2^32 - 1
// bytes and an asset that declares 16 MiB + 1 are refused before anything is allocated for
// them (a counting operator new watches every allocation of the program meanwhile), and a
// zstd bomb in one slice keeps the peak resident memory bounded.
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "client/net/pending.h"
#include "core/proto/server.h"
#include "net/transport/frame.h"
#include "tests/client/support/counting_new.h"
#include "tests/client/support/resident.h"
#include "tests/core/support/temp_dir.h"
#include "tests/net/support/memory_stream.h"
#include "tests/net/support/runtime.h"

namespace client::net {
namespace {

/// The largest single allocation `body` makes.
template <class Body>
std::size_t largest_allocation(Body body) {
  // Only the largest single request is kept, not the total, so many small allocations by the
  // runtime cannot add up to a failure; one buffer sized from a declared length would.
  return client::testing::watch_allocations(body).largest;
}

using client::testing::current_kib;
using client::testing::peak_kib;
using client::testing::reset_peak;

// Sits far below both declared sizes, 4294967295 bytes and just over 16 MiB, so a buffer taken for
// either one would exceed it at once.
constexpr std::size_t kSmall = 4096;  // coroutine frames, error texts

std::atomic<const void*> g_sink = nullptr;  // keeps a test allocation from being elided

// Proves that the watch reports something. The tests below check upper bounds, and a watch that
// counted nothing would pass them all.
TEST(HostileSizes, TheWatchSeesALargeAllocation) {
  if (!ORRVIK_ALLOC_COUNTING) GTEST_SKIP() << "the sanitizer owns operator new";
  const std::size_t largest = largest_allocation([] {
    // 65536 bytes, sixteen times `kSmall`.
    std::vector<std::uint8_t> bytes(std::size_t{1} << 16);
    g_sink = bytes.data();
  });
  // A lower bound, because a vector or its allocator may ask for more than the bytes requested.
  EXPECT_GE(largest, std::size_t{1} << 16);
}

TEST(HostileSizes, AFrameDeclaringTheLargestLengthAllocatesNothingForIt) {
  if (!ORRVIK_ALLOC_COUNTING) GTEST_SKIP() << "the sanitizer owns operator new";
  auto runtime = orrvik_server::testing::start_runtime(1);
  // The first four bytes are the length, 2^32 - 1 in either byte order. Three bytes follow, far
  // short of that, so the error expected below can only come from the length itself.
  orrvik_server::testing::MemoryReader stream({0xff, 0xff, 0xff, 0xff, 1, 2, 3});
  // Declared outside the lambda so that the result survives the watch; the optional is there
  // because there is no result until the read has run.
  std::optional<
      std::expected<orrvik_core::proto::ServerMessage, orrvik_server::transport::FrameError>>
      read;
  const std::size_t largest = largest_allocation([&] {
    read = runtime.block_on(
        orrvik_server::transport::frame::read<orrvik_core::proto::ServerMessage>(stream));
  });
  // The star opens the optional, and the check is then on the `expected` inside it.
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().message(),
            "peer declared a 4294967295-byte message, over the 1048576-byte limit");
  EXPECT_LT(largest, kSmall);
}

TEST(HostileSizes, AnAssetDeclaringOneByteOverTheLimitAllocatesNothingForIt) {
  if (!ORRVIK_ALLOC_COUNTING) GTEST_SKIP() << "the sanitizer owns operator new";
  orrvik_core::testing::TempDir dir;
  const auto cache = cache::ContentCache::open(dir.path() / "content").value();
  Pending pending;
  const Hash hash{1};
  // Marks the hash as asked for, so the slice belongs to an asset this client requested.
  pending.requested.emplace(hash, Asker::Materials);
  const std::vector<std::uint8_t> slice(1000, 7);
  SliceResult result;
  // The cache, the pending table and the slice exist before the watch begins, so what is counted
  // is the work of `accept_slice`.
  const std::size_t largest = largest_allocation(
      [&] { result = accept_slice(pending, cache, hash, 0, kMaxAssetBytes + 1, slice); });
  EXPECT_TRUE(std::holds_alternative<slice::Refused>(result));
  // A refusal at the first slice leaves no half-received entry behind.
  EXPECT_TRUE(pending.partial.empty());
  EXPECT_LT(largest, kSmall);
}

TEST(HostileSizes, AZstdBombInOneSliceKeepsThePeakResidentMemoryBounded) {
  // 256 MiB of zeros in a few kilobytes, streamed so the test never holds it either.
  std::vector<std::uint8_t> bomb(ZSTD_compressBound(1 << 20));
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(ZSTD_CStreamOutSize());
    // 256 rounds of the same 1 MiB buffer; the last round alone uses `ZSTD_e_end`, which closes
    // the frame.
    for (int i = 0; i < 256; ++i) {
      ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
      const auto mode = i == 255 ? ZSTD_e_end : ZSTD_e_continue;
      for (;;) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(o.pos));
        // One call may fill the output before its work is done. A middle round repeats until its
        // input is consumed, the last until zstd reports 0 bytes left to flush; stopping sooner
        // would cut the frame short.
        if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
      }
    }
    ZSTD_freeCCtx(cctx);
    bomb = std::move(out);
  }
  // Keeps the premise honest: the compressed input is itself too small to matter in the memory
  // measured below.
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);

  orrvik_core::testing::TempDir dir;
  const auto cache = cache::ContentCache::open(dir.path() / "content").value();
  Pending pending;
  const Hash hash{2};
  pending.requested.emplace(hash, Asker::Materials);
  // Comes after the bomb is built, so the buffers used to make it do not count towards the peak.
  if (!reset_peak()) GTEST_SKIP() << "this kernel cannot reset the peak resident set";
  const std::uint64_t before = current_kib();
  // Declares exactly the largest size accepted, so the refusal comes from decompressing and not
  // from the size check.
  const SliceResult result = accept_slice(pending, cache, hash, 0, kMaxAssetBytes, bomb);
  const std::uint64_t peak = peak_kib();
  ASSERT_TRUE(std::holds_alternative<slice::Refused>(result));
  EXPECT_EQ(std::get<slice::Refused>(result).text,
            "the server sent a content slice that would not decompress: the slice expands past "
            "the asset's declared size");
  // 64 MiB is a quarter of what the bomb expands to, so unpacking it whole would fail here.
  EXPECT_LT(peak - before, 64u * 1024u) << "peak " << peak << " KiB, before " << before << " KiB";
}

}  // namespace
}  // namespace client::net
