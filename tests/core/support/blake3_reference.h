// A small, slow BLAKE3 (default mode, 32-byte output) written from the algorithm's
// description: compression function, chunk chaining and the binary tree of parents. Tests
// use it to check the engine's hashes against a computation that shares no code with
// them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace orrvik_core::testing {

// Hashes input incrementally: bytes fill a 64-byte block, blocks chain into a 1024-byte chunk, and
// finished chunks merge into a stack of subtree chaining values. update() may be called repeatedly
// with pieces of any size, and finalize() folds the open chunk with the stack from right to left.
// Both levels hold back a full buffer until another byte arrives, because the last block and the
// last node need flags that earlier ones must not carry. finalize() changes no state, so more
// input can follow it.
class Blake3Reference {
 public:
  using Words = std::array<std::uint32_t, 8>;

  void update(std::span<const std::uint8_t> input) {
    while (!input.empty()) {
      // A full chunk is closed only when more input exists. After exactly 1024 bytes the stack is
      // still empty, and finalize() can make that chunk the root.
      if (chunk_len_ == kChunkLen) {
        Words cv = chunk_output().chaining_value();
        // Closing the fourth chunk gives total 4 (binary 100): two merges pop both stack entries,
        // and one value covering four chunks is pushed.
        std::uint64_t total = chunk_counter_ + 1;
        // Each trailing zero bit of the chunk count closes a subtree.
        while ((total & 1) == 0) {
          // The popped value covers earlier input, so it must be the left child.
          cv = parent(stack_.back(), cv).chaining_value();
          stack_.pop_back();
          total >>= 1;
        }
        stack_.push_back(cv);
        start_chunk(chunk_counter_ + 1);
      }
      const std::size_t take = std::min(kChunkLen - chunk_len_, input.size());
      chunk_update(input.first(take));
      input = input.subspan(take);
    }
  }

  std::array<std::uint8_t, 32> finalize() const {
    Output out = chunk_output();
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      out = parent(*it, out.chaining_value());
    }
    // The root node is compressed again with kRoot added, so its plain chaining value is never the
    // hash. For empty input this is one zero block with length 0 and flags 1 | 2 | 8 = 11.
    const auto words = compress(out.cv, out.block, 0, out.block_len, out.flags | kRoot);
    std::array<std::uint8_t, 32> hash{};
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t b = 0; b < 4; ++b) hash[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    return hash;
  }

 private:
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;
  static constexpr std::uint32_t kChunkStart = 1;
  static constexpr std::uint32_t kChunkEnd = 2;
  static constexpr std::uint32_t kParent = 4;
  static constexpr std::uint32_t kRoot = 8;
  static constexpr Words kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  static constexpr std::array<std::size_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                               1, 11, 12, 5,  9, 14, 15, 8};

  // Holds the inputs of a node's last compression without running it, so the caller can still
  // choose between a chaining value and the root hash.
  struct Output {
    Words cv;
    std::array<std::uint32_t, 16> block;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;
    Words chaining_value() const {
      const auto w = compress(cv, block, counter, block_len, flags);
      Words out;
      std::copy_n(w.begin(), 8, out.begin());
      return out;
    }
  };

  // Needs n from 1 to 31, since a shift by 32 would be undefined.
  static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  static void g(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d, std::uint32_t x,
                std::uint32_t y) {
    s[a] = s[a] + s[b] + x;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + y;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
  }

  // Takes the message by value because each round reorders it for the next.
  static std::array<std::uint32_t, 16> compress(const Words& cv,
                                                std::array<std::uint32_t, 16> m,
                                                std::uint64_t counter, std::uint32_t block_len,
                                                std::uint32_t flags) {
    std::array<std::uint32_t, 16> s = {cv[0],  cv[1],  cv[2],  cv[3],
                                       cv[4],  cv[5],  cv[6],  cv[7],
                                       kIv[0], kIv[1], kIv[2], kIv[3],
                                       static_cast<std::uint32_t>(counter),
                                       static_cast<std::uint32_t>(counter >> 32),
                                       block_len,
                                       flags};
    for (int round = 0; round < 7; ++round) {
      g(s, 0, 4, 8, 12, m[0], m[1]);
      g(s, 1, 5, 9, 13, m[2], m[3]);
      g(s, 2, 6, 10, 14, m[4], m[5]);
      g(s, 3, 7, 11, 15, m[6], m[7]);
      g(s, 0, 5, 10, 15, m[8], m[9]);
      g(s, 1, 6, 11, 12, m[10], m[11]);
      g(s, 2, 7, 8, 13, m[12], m[13]);
      g(s, 3, 4, 9, 14, m[14], m[15]);
      std::array<std::uint32_t, 16> permuted;
      for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
    for (std::size_t i = 0; i < 8; ++i) {
      // This must precede the next line, which overwrites the upper half that is read here.
      s[i] ^= s[i + 8];
      s[i + 8] ^= cv[i];
    }
    return s;
  }

  // Assembles little-endian words by shifts, so the result doesn't depend on the host's byte
  // order.
  static std::array<std::uint32_t, 16> words_of(const std::array<std::uint8_t, kBlockLen>& b) {
    std::array<std::uint32_t, 16> w{};
    for (std::size_t i = 0; i < 16; ++i) {
      w[i] = static_cast<std::uint32_t>(b[i * 4]) | static_cast<std::uint32_t>(b[i * 4 + 1]) << 8 |
             static_cast<std::uint32_t>(b[i * 4 + 2]) << 16 |
             static_cast<std::uint32_t>(b[i * 4 + 3]) << 24;
    }
    return w;
  }

  static Output parent(const Words& left, const Words& right) {
    std::array<std::uint32_t, 16> block{};
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return Output{kIv, block, 0, kBlockLen, kParent};
  }

  void start_chunk(std::uint64_t counter) {
    cv_ = kIv;
    chunk_counter_ = counter;
    block_ = {};
    block_len_ = 0;
    blocks_compressed_ = 0;
    chunk_len_ = 0;
  }

  // Stays set until the chunk's first block is compressed, so a chunk of at most 64 bytes carries
  // both start and end flags.
  std::uint32_t start_flag() const { return blocks_compressed_ == 0 ? kChunkStart : 0; }

  void chunk_update(std::span<const std::uint8_t> input) {
    while (!input.empty()) {
      if (block_len_ == kBlockLen) {
        const auto w = compress(cv_, words_of(block_), chunk_counter_, kBlockLen, start_flag());
        std::copy_n(w.begin(), 8, cv_.begin());
        ++blocks_compressed_;
        // Clearing keeps a short final block zero-padded, as words_of() reads all 64 bytes.
        block_ = {};
        block_len_ = 0;
      }
      const std::size_t take = std::min(kBlockLen - block_len_, input.size());
      std::memcpy(block_.data() + block_len_, input.data(), take);
      block_len_ += take;
      chunk_len_ += take;
      input = input.subspan(take);
    }
  }

  Output chunk_output() const {
    return Output{cv_, words_of(block_), chunk_counter_, static_cast<std::uint32_t>(block_len_),
                  start_flag() | kChunkEnd};
  }

  Words cv_ = kIv;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, kBlockLen> block_{};
  std::size_t block_len_ = 0;
  std::size_t blocks_compressed_ = 0;
  std::size_t chunk_len_ = 0;
  // Subtree values, leftmost and largest first, one per set bit of chunk_counter_: five closed
  // chunks leave a four-chunk and a one-chunk entry.
  std::vector<Words> stack_;
};

}  // namespace orrvik_core::testing
