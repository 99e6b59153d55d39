// Our own walk of an Ogg Vorbis file, before the Vorbis library reads a byte of it. It finds
// the pages exactly as libogg finds them in the whole file (a page is "OggS", a header, a
// body and a matching checksum; anything else is skipped to the next 'O'), follows the
// first Vorbis stream among the streams that open the file, checks its three headers
// (vorbis_setup.h), and says how much of the file the library may read:
//   - up to the first page that opens another stream after the headers: the library would
//     read and set up that chained stream's headers next, and its samples are never kept;
//   - up to the page after which the stream's audio packets could already have made the
//     frame cap and a long block more: packets that decode to nothing (a backdated end
//     trims them) would otherwise keep the library busy without end.
// The library then reads that prefix forwards, without seeking: seeking would search the
// file backwards and find pages hidden inside other pages' bodies, which this walk does not
// follow.
//
//   page: "OggS", version u8 = 0, flags u8 (1 continued, 2 first, 4 last), granule
//   position i64, serial u32, sequence u32, checksum u32, segment count u8, that many
//   segment lengths, then the body; a packet ends at the first segment under 255
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "client/audio/ingest.h"
#include "client/audio/vorbis_setup.h"

namespace client::audio::ingest::ogg {

/// What the walk found in a file the Vorbis library may be given.
struct Walk {
  vorbis::Identity identity;            // the identification header
  vorbis::Figures figures;              // the setup header's size
  std::size_t readable = 0;             // the library reads only this many first bytes
  std::optional<std::uint64_t> frames;  // the granule position of the stream's last page
  std::uint64_t most_frames = 0;        // most frames the readable packets can make
};

/// Most bytes of failed checksums the walk spends looking for pages (a damaged page, or
/// junk full of "OggS"): past it the file is refused, as the library would spend as much.
inline constexpr std::uint64_t kMaxDamagedBytes = 1 << 20;

/// Walks `file` (which starts with "OggS") for a decoder that stops at `frame_cap` frames.
/// Errors: `Unreadable` when no page is found, a header is refused (with its reason), the
/// headers are incomplete, damaged or out of order, or the damaged bytes pass
/// `kMaxDamagedBytes`; `NoTrack` when no stream opening the file is Vorbis, or it declares
/// no channels or no sample rate.
[[nodiscard]] std::expected<Walk, AudioError> walk(std::span<const std::uint8_t> file,
                                                   std::uint64_t frame_cap);

}  // namespace client::audio::ingest::ogg
