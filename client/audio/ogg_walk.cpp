#include "client/audio/ogg_walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <ogg/ogg.h>

#include "core/base/error.h"
#include "core/base/little_endian.h"

namespace client::audio::ingest::ogg {
namespace {

using orrvik_core::load_le;

constexpr std::size_t kPageHeaderBytes = 27;
constexpr std::string_view kBadHeader = "a Vorbis header is invalid: ";

std::unexpected<AudioError> unreadable(std::string text) {
  return std::unexpected<AudioError>(AudioError::Unreadable{std::move(text)});
}

std::unexpected<AudioError> bad_header(std::string_view why) {
  return unreadable(std::string(kBadHeader) + std::string(why));
}

struct Page {
  std::size_t at = 0;  // offset of "OggS" in the file
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  std::int64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> lacing;  // the segment lengths
  std::span<const std::uint8_t> body;

  bool continued() const { return (flags & 1) != 0; }
  bool opens() const { return (flags & 2) != 0; }
  bool closes() const { return (flags & 4) != 0; }
};

bool checksum_matches(const std::uint8_t* page, std::size_t header, std::size_t body) {
  // libogg's own checksum, over a copy of the header with the checksum field cleared;
  // its page type is not const-correct, but the body is only read.
  std::array<unsigned char, kPageHeaderBytes + 255> copy;
  std::memcpy(copy.data(), page, header);
  ogg_page og{copy.data(), static_cast<long>(header), const_cast<unsigned char*>(page + header),
              static_cast<long>(body)};
  ogg_page_checksum_set(&og);
  return std::memcmp(copy.data() + 22, page + 22, 4) == 0;
}

// The pages libogg's sync returns from the whole file, in order.
class Pages {
 public:
  explicit Pages(std::span<const std::uint8_t> file) : file_(file) {}

  // The next page, or none at the end (libogg also stops at a page cut short). Errors:
  // `Unreadable` once failed checksums pass `kMaxDamagedBytes`.
  std::expected<std::optional<Page>, AudioError> next() {
    for (;;) {
      const std::size_t left = file_.size() - at_;
      if (left < kPageHeaderBytes) return std::nullopt;
      const std::uint8_t* p = file_.data() + at_;
      if (std::memcmp(p, "OggS", 4) == 0) {
        const std::size_t header = kPageHeaderBytes + p[26];
        if (left < header) return std::nullopt;
        std::size_t body = 0;
        for (std::size_t s = 0; s < p[26]; ++s) body += p[kPageHeaderBytes + s];
        if (left < header + body) return std::nullopt;
        if (checksum_matches(p, header, body)) {
          const auto bytes = file_.subspan(at_, header + body);
          Page page{at_,
                    p[4],
                    p[5],
                    static_cast<std::int64_t>(load_le<std::uint64_t>(bytes.subspan(6))),
                    load_le<std::uint32_t>(bytes.subspan(14)),
                    load_le<std::uint32_t>(bytes.subspan(18)),
                    bytes.subspan(kPageHeaderBytes, p[26]),
                    bytes.subspan(header)};
          at_ += header + body;
          return page;
        }
        damaged_ += header + body;
        if (damaged_ > kMaxDamagedBytes) {
          return unreadable(fmt::format("over {} bytes of damaged Ogg pages", kMaxDamagedBytes));
        }
      }
      // Like libogg, on to the next 'O'.
      const void* o = std::memchr(p + 1, 'O', left - 1);
      at_ = o == nullptr
                ? file_.size()
                : static_cast<std::size_t>(static_cast<const std::uint8_t*>(o) - file_.data());
    }
  }

 private:
  std::span<const std::uint8_t> file_;
  std::size_t at_ = 0;
  std::uint64_t damaged_ = 0;
};

// Whether a page opening a stream starts it with a Vorbis identification header, as the
// library tests it: the page's first packet, whole on the page.
bool opens_vorbis(const Page& page) {
  if (page.version != 0 || page.continued()) return false;
  std::size_t length = 0;
  for (const std::uint8_t segment : page.lacing) {
    length += segment;
    if (segment < 255) {
      return length >= 7 && page.body[0] == 1 &&
             std::memcmp(page.body.data() + 1, "vorbis", 6) == 0;
    }
  }
  return false;
}

// The three header packets of the Vorbis stream, gathered more strictly than libogg would:
// pages in sequence, of version 0, continued exactly when a packet is open, none opening or
// closing the stream again, so that what libogg hands the library is these packets.
class HeaderPackets {
 public:
  // Takes one page of the stream. Errors: the reason it is refused.
  std::expected<void, AudioError> take(const Page& page) {
    if (pages_ > 0 && page.opens()) return bad_header("a second page opens the stream");
    if (pages_ > 0 && page.sequence != next_sequence_)
      return bad_header("a header page is missing");
    if (page.version != 0) return bad_header("a header page has an unknown version");
    if (page.continued() != !open_.empty()) {
      return bad_header("a header page does not continue its packet");
    }
    std::size_t offset = 0;
    for (std::size_t s = 0; s < page.lacing.size(); ++s) {
      if (done()) {
        rest_ = {s, offset};
        break;
      }
      const std::size_t length = page.lacing[s];
      const std::size_t cap =
          packets_.size() == 1 ? vorbis::kMaxCommentBytes : vorbis::kMaxSetupBytes;
      if (open_.size() + length > cap) {
        return bad_header(packets_.size() == 1 ? "the comment header is too large"
                                               : "the setup header is too large");
      }
      open_.insert(open_.end(), page.body.begin() + static_cast<std::ptrdiff_t>(offset),
                   page.body.begin() + static_cast<std::ptrdiff_t>(offset + length));
      offset += length;
      if (length < 255) packets_.push_back(std::exchange(open_, {}));
    }
    if (done() && rest_.segment == 0 && rest_.offset == 0) rest_ = {page.lacing.size(), offset};
    if (!done() && page.closes()) return bad_header("the stream ends within its headers");
    next_sequence_ = page.sequence + std::uint64_t{1};
    ++pages_;
    return {};
  }

  bool done() const { return packets_.size() == 3; }
  const std::vector<std::uint8_t>& packet(std::size_t i) const { return packets_[i]; }
  std::size_t count() const { return packets_.size(); }
  // Where the audio starts on the page the setup header ended on.
  struct Rest {
    std::size_t segment = 0;
    std::size_t offset = 0;
  };
  Rest rest() const { return rest_; }
  std::uint64_t next_sequence() const { return next_sequence_; }

 private:
  std::vector<std::vector<std::uint8_t>> packets_;
  std::vector<std::uint8_t> open_;  // the packet being gathered (its segments so far were full)
  std::uint64_t next_sequence_ = 0;
  std::size_t pages_ = 0;
  Rest rest_;
};

// The audio packets as libogg cuts them from the stream's pages, known only by their first
// byte: a page out of sequence drops the packet it would have continued, and a continued
// page with no packet open drops its first one.
class AudioPackets {
 public:
  AudioPackets(const vorbis::Setup& setup, const vorbis::Identity& identity,
               std::uint64_t next_sequence)
      : setup_(setup), identity_(identity), next_sequence_(next_sequence) {}

  // The frames the packets ending on a later page of the stream can make.
  std::uint64_t take(const Page& page) {
    if (page.version != 0) return 0;  // libogg refuses the page
    if (page.sequence != next_sequence_) open_ = false;
    next_sequence_ = page.sequence + std::uint64_t{1};
    std::size_t s = 0;
    std::size_t offset = 0;
    if (page.continued() && !open_) {
      for (; s < page.lacing.size(); ++s) {
        offset += page.lacing[s];
        if (page.lacing[s] < 255) {
          ++s;
          break;
        }
      }
    }
    return count(page, s, offset);
  }
  // The same for the packets after the setup header on its last page.
  std::uint64_t take_rest(const Page& page, HeaderPackets::Rest rest) {
    return count(page, rest.segment, rest.offset);
  }

 private:
  std::uint64_t count(const Page& page, std::size_t s, std::size_t offset) {
    std::uint64_t frames = 0;
    for (; s < page.lacing.size(); ++s) {
      const std::uint8_t length = page.lacing[s];
      if (!open_) {
        empty_ = length == 0;
        if (!empty_) first_ = page.body[offset];
      }
      offset += length;
      open_ = length == 255;
      if (!open_ && !empty_) frames += vorbis::packet_frames(first_, setup_, identity_);
    }
    return frames;
  }

  const vorbis::Setup& setup_;
  const vorbis::Identity& identity_;
  std::uint64_t next_sequence_;
  bool open_ = false;       // a packet continues on the next page
  bool empty_ = false;      // the open packet has no byte yet
  std::uint8_t first_ = 0;  // the open packet's first byte
};

}  // namespace

std::expected<Walk, AudioError> walk(std::span<const std::uint8_t> file, std::uint64_t frame_cap) {
  Pages pages(file);
  std::optional<Page> page = ORRVIK_TRY(pages.next());
  if (!page) return unreadable("no Ogg page could be read");

  // The streams opening the file: the library takes the first that starts with a Vorbis
  // identification header, and the first page of that stream after it ends the opening.
  std::vector<std::uint32_t> serials;
  std::optional<Page> opening;
  while (page && page->opens()) {
    if (std::ranges::find(serials, page->serial) != serials.end()) {
      return bad_header("two streams open with one serial number");
    }
    serials.push_back(page->serial);
    if (!opening && opens_vorbis(*page)) opening = page;
    page = ORRVIK_TRY(pages.next());
    if (opening && page && page->serial == opening->serial) break;
  }
  if (!opening) return std::unexpected(AudioError::NoTrack{});
  const std::uint32_t serial = opening->serial;

  HeaderPackets headers;
  ORRVIK_TRY(headers.take(*opening));
  const auto identity = vorbis::read_identity(headers.packet(0));
  if (!identity) return bad_header(identity.error());
  if (identity->channels == 0 || identity->hertz == 0)
    return std::unexpected(AudioError::NoTrack{});
  std::optional<std::int64_t> granule;
  Page last = *opening;
  while (!headers.done()) {
    if (!page) return bad_header("the stream ends before its three headers");
    if (page->serial == serial) {
      ORRVIK_TRY(headers.take(*page));
      last = *page;
    } else if (page->opens()) {
      return bad_header("another stream opens within the Vorbis headers");
    }
    page = ORRVIK_TRY(pages.next());
  }
  if (const auto comments = vorbis::read_comments(headers.packet(1)); !comments) {
    return bad_header(comments.error());
  }
  const auto setup = vorbis::read_setup(headers.packet(2), identity->channels);
  if (!setup) return bad_header(setup.error());

  Walk out{*identity, setup->figures, file.size(), std::nullopt, 0};
  AudioPackets audio(*setup, *identity, headers.next_sequence());
  out.most_frames = audio.take_rest(last, headers.rest());
  if (last.granule >= 0) granule = last.granule;
  // Past the cap and a long block, the frames already made reach the cap whatever the
  // packets' order (a packet makes a quarter of its block and of the one before it).
  const std::uint64_t enough = frame_cap + identity->long_block;
  bool cut = false;
  for (; page; page = ORRVIK_TRY(pages.next())) {
    if (page->serial != serial) {
      if (!page->opens()) continue;  // another stream interleaved: the library skips it
      if (!cut) out.readable = page->at;
      break;
    }
    if (page->version == 0 && page->granule >= 0) granule = page->granule;
    if (cut) continue;
    if (out.most_frames >= enough) {
      out.readable = page->at;
      cut = true;
      continue;
    }
    out.most_frames += audio.take(*page);
  }
  if (granule) out.frames = static_cast<std::uint64_t>(*granule);
  return out;
}

}  // namespace client::audio::ingest::ogg
