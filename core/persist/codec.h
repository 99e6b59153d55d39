// The chunk blob: the one encoding of a chunk that is stored and sent.
//
//   offset 0  1 byte   format version: 1 when written; 0 read through migrate_chunk;
//                      2..255 refused
//   offset 1  1 byte   dictionary id: 0 = none, else the `Dictionary` the frame needs
//   offset 2  rest     one zstd frame (level 3) holding the `ChunkParts` in the compact
//                      encoding, with world material ids; at most 4 MiB decompressed
//
// The chunk's position is not part of the blob; the decoder is told it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/persist/idmap.h"
#include "core/world/chunk.h"

namespace orrvik_core::persist::codec {

/// The format version every blob is written with.
inline constexpr std::uint8_t kFormatVersion = 1;
/// The bytes before the zstd frame.
inline constexpr std::size_t kHeaderLen = 2;
/// The most bytes a blob's frame may decompress to.
inline constexpr std::size_t kMaxPayloadBytes = 4'194'304;

/// A zstd dictionary with its number. Id 0 is reserved: the header's 0 means none.
struct Dictionary {
  std::uint8_t id = 0;              // the number written in the header
  std::vector<std::uint8_t> bytes;  // the dictionary as zstd loads it
};

namespace codec_error {
/// The blob is shorter than its header.
struct Truncated {
  std::size_t len;  // the blob's length
  std::string message() const;
};
/// The blob's format version is newer than this build reads.
struct FutureVersion {
  std::uint8_t found;  // the stored version
  std::string message() const;
};
/// The blob names a dictionary the decoder was not given.
struct MissingDictionary {
  std::uint8_t id;  // the stored dictionary id
  std::string message() const;
};
/// The frame did not decompress within the bound; zstd's error is the source.
struct Decompress {
  std::string message() const { return "could not decompress chunk blob"; }
};
/// The compressor failed; its error is the source.
struct Compress {
  std::string message() const { return "could not compress chunk blob"; }
};
/// The payload does not decode; the compact encoding's error is the source.
struct Payload {
  std::string message() const { return "chunk blob payload is malformed"; }
};
/// A material id did not translate; the `IdMapError` is the source.
struct Materials {
  std::string message() const { return "could not translate material ids"; }
};
/// The parts decoded but do not form a chunk; the `CorruptChunk` is the source.
struct Invalid {
  std::string message() const { return "chunk blob decoded but failed validation"; }
};
/// An older format could not be read; the `MigrationError` is the source.
struct Migration {
  std::uint8_t from;  // the format version read
  std::string message() const;
};
}  // namespace codec_error

/// The error of encoding or decoding a chunk blob.
struct CodecError
    : ErrorOf<codec_error::Truncated, codec_error::FutureVersion, codec_error::MissingDictionary,
              codec_error::Decompress, codec_error::Compress, codec_error::Payload,
              codec_error::Materials, codec_error::Invalid, codec_error::Migration> {
  using ErrorOf::ErrorOf;
};

/// The chunk's blob: its parts as held (free slots and rows included, no repacking) with
/// material ids translated to `map`'s world ids, compressed with `dictionary` when given.
/// The chunk is not validated. Errors: `Materials` (`UnmappedRuntimeId`, the first id in
/// palette then row order), `Compress`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> encode_chunk(
    const Chunk& chunk, const MaterialMap& map, const Dictionary* dictionary = nullptr);

/// Blobs of chunks encoded lately, found by the bytes they were compressed from: a chunk
/// sent to many players, or saved and then sent, is compressed once while it stays the
/// same. Keeps at most kEntries, replacing the oldest first. Not for sharing across
/// threads.
class FrameCache {
 public:
  static constexpr std::size_t kEntries = 512;

  /// The blob kept for `payload` compressed with dictionary `dictionary` (0: none), or null.
  const std::vector<std::uint8_t>* find(std::span<const std::uint8_t> payload,
                                        std::uint8_t dictionary) const;
  /// Keeps `blob`, made from `payload` with dictionary `dictionary`.
  void keep(std::vector<std::uint8_t> payload, std::uint8_t dictionary,
            std::vector<std::uint8_t> blob);

 private:
  struct Entry {
    std::uint64_t key = 0;              // `key_of` the payload and dictionary
    std::uint8_t dictionary = 0;        // the dictionary's id, 0 for none
    std::vector<std::uint8_t> payload;  // the uncompressed parts
    std::vector<std::uint8_t> blob;     // what `encode_chunk` made of them
  };
  static std::uint64_t key_of(std::span<const std::uint8_t> payload, std::uint8_t dictionary);

  std::vector<Entry> entries_;                             // at most kEntries
  std::unordered_map<std::uint64_t, std::size_t> by_key_;  // key to its entry
  std::size_t next_ = 0;                                   // the entry replaced next when full
};

/// As the form above, taking the blob from `frames` when the same parts were encoded with
/// the same dictionary lately (the bytes are then those a fresh encoding gives) and keeping
/// a new one there. Errors: as above.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> encode_chunk(
    const Chunk& chunk, const MaterialMap& map, const Dictionary* dictionary, FrameCache& frames);

/// The chunk at `pos` from its blob, with material ids translated back through `map`.
/// Checks in order, the first failure wins: `Truncated`, `FutureVersion`,
/// `MissingDictionary` (nothing is decompressed before), `Decompress` (also for content
/// past `kMaxPayloadBytes`, refused without allocating it), `Payload` (format 1) or
/// `Migration` (format 0), `Materials` (`UnmappedWorldId`), `Invalid`.
[[nodiscard]] std::expected<Chunk, CodecError> decode_chunk(
    const ChunkPos& pos, std::span<const std::uint8_t> blob, const MaterialMap& map,
    std::span<const Dictionary> dictionaries);

}  // namespace orrvik_core::persist::codec
