// Writes PNG files in memory through libpng, for the decoder's tests, fuzz seeds and
// benchmark: any colour type and bit depth, palettes with transparency, interlacing, and
// raw chunks placed before the image data (damaged or not).
#pragma once

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace client::texture::test_png {

using Bytes = std::vector<std::uint8_t>;

/// A chunk written as given, before the image data.
struct RawChunk {
  std::array<char, 4> name;
  Bytes data;
  bool bad_crc = false;  // written with a checksum that does not match
};

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
  int bit_depth = 8;
  Bytes samples = {};  // packed rows as PNG stores them (16-bit big-endian); empty: all zero
  std::vector<png_color> palette = {};
  Bytes palette_alpha = {};  // the tRNS entries of a palette image
  bool interlaced = false;
  std::vector<RawChunk> chunks = {};
};

/// Bytes of one packed row.
inline std::size_t row_bytes(const PngSpec& spec) {
  const int channels = spec.colour_type == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                       : spec.colour_type == PNG_COLOR_TYPE_RGB        ? 3
                       : spec.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                       : 1;
  return (std::size_t{spec.width} * channels * spec.bit_depth + 7) / 8;
}

/// A chunk's bytes as they appear in a file: length, name, data, checksum.
inline Bytes chunk_bytes(const RawChunk& chunk) {
  const std::size_t size = chunk.data.size();
  Bytes out(4 + 4 + size + 4);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(0, static_cast<std::uint32_t>(size));
  std::copy(chunk.name.begin(), chunk.name.end(), out.begin() + 4);
  std::copy(chunk.data.begin(), chunk.data.end(), out.begin() + 8);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.name.data()), 4);
  crc = crc32(crc, chunk.data.data(), static_cast<uInt>(size));
  put32(8 + size, static_cast<std::uint32_t>(crc) ^ (chunk.bad_crc ? 1u : 0u));
  return out;
}

/// `size` zero bytes deflated as one zlib stream, compressed as far as zlib goes.
inline Bytes deflated_zeros(std::size_t size) {
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) std::abort();
  static const std::array<Bytef, 1 << 16> zeros{};
  Bytes out;
  std::array<Bytef, 1 << 16> buffer;
  std::size_t left = size;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && left > 0) {
      stream.next_in = const_cast<Bytef*>(zeros.data());
      stream.avail_in = static_cast<uInt>(std::min(left, zeros.size()));
      left -= stream.avail_in;
    }
    stream.next_out = buffer.data();
    stream.avail_out = buffer.size();
    status = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - stream.avail_out));
  }
  deflateEnd(&stream);
  return out;
}

/// The file `spec` describes. Aborts on a spec libpng refuses.
inline Bytes write_png(const PngSpec& spec) {
  Bytes file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
        out->insert(out->end(), data, data + size);
      },
      nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  if (!spec.palette_alpha.empty()) {
    png_set_tRNS(png, info, spec.palette_alpha.data(), static_cast<int>(spec.palette_alpha.size()),
                 nullptr);
  }
  png_write_info(png, info);
  const std::size_t stride = row_bytes(spec);
  Bytes samples = spec.samples;
  samples.resize(stride * spec.height);
  std::vector<png_bytep> rows(spec.height);
  for (std::uint32_t y = 0; y < spec.height; ++y) rows[y] = samples.data() + y * stride;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The raw chunks go right after the header (signature and IHDR), where every ancillary
  // chunk may stand.
  constexpr std::size_t kAfterHeader = 8 + 25;
  Bytes raw;
  for (const RawChunk& chunk : spec.chunks) {
    const Bytes bytes = chunk_bytes(chunk);
    raw.insert(raw.end(), bytes.begin(), bytes.end());
  }
  file.insert(file.begin() + kAfterHeader, raw.begin(), raw.end());
  return file;
}

/// A chunk of `name` whose data is `text`.
inline RawChunk text_chunk(std::array<char, 4> name, const std::string& text) {
  return RawChunk{name, Bytes(text.begin(), text.end())};
}

/// `file` with its image data rewritten as one IDAT chunk whose stream goes on, after the
/// rows, with `trailing` zero bytes (a whole multiple of 16 MiB) before it ends: valid
/// data a decoder inflates to the end, at about a thousand to one. Aborts on a file it
/// cannot take apart.
inline Bytes with_trailing_zeros(const Bytes& file, std::uint64_t trailing) {
  constexpr std::size_t kSegment = std::size_t{16} << 20;
  if (trailing % kSegment != 0) std::abort();
  const auto get32 = [&](std::size_t at) {
    return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 |
           std::uint32_t{file[at + 2]} << 8 | file[at + 3];
  };
  // Split the file: what stands before the first IDAT, the image data, what follows.
  Bytes before(file.begin(), file.begin() + 8), idat, after;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t size = get32(at);
    const bool is_idat = std::equal(file.begin() + at + 4, file.begin() + at + 8, "IDAT");
    const auto chunk_end = file.begin() + at + 12 + size;
    if (is_idat) {
      idat.insert(idat.end(), file.begin() + at + 8, file.begin() + at + 8 + size);
    } else {
      (idat.empty() ? before : after)
          .insert((idat.empty() ? before : after).end(), file.begin() + at, chunk_end);
    }
    at += 12 + size;
  }
  // The rows as they were before compression.
  Bytes raw;
  {
    z_stream in{};
    if (inflateInit(&in) != Z_OK) std::abort();
    in.next_in = idat.data();
    in.avail_in = static_cast<uInt>(idat.size());
    std::array<Bytef, 1 << 16> buffer;
    int status = Z_OK;
    while (status == Z_OK) {
      in.next_out = buffer.data();
      in.avail_out = buffer.size();
      status = inflate(&in, Z_NO_FLUSH);
      raw.insert(raw.end(), buffer.data(), buffer.data() + (buffer.size() - in.avail_out));
    }
    inflateEnd(&in);
    if (status != Z_STREAM_END) std::abort();
  }
  // Raw deflate of `bytes` ending at a full flush: byte-aligned, referring to nothing
  // before it, so copies of it may follow one another.
  const auto flushed = [](const Bytef* bytes, std::size_t size, int flush) {
    z_stream out{};
    if (deflateInit2(&out, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      std::abort();
    }
    Bytes deflated(deflateBound(&out, size) + 64);
    out.next_in = const_cast<Bytef*>(bytes);
    out.avail_in = static_cast<uInt>(size);
    out.next_out = deflated.data();
    out.avail_out = static_cast<uInt>(deflated.size());
    if (deflate(&out, flush) == Z_STREAM_ERROR || out.avail_in != 0) std::abort();
    deflated.resize(deflated.size() - out.avail_out);
    deflateEnd(&out);
    return deflated;
  };
  const Bytes zeros(kSegment, 0);
  const Bytes rows = flushed(raw.data(), raw.size(), Z_FULL_FLUSH);
  const Bytes segment = flushed(zeros.data(), zeros.size(), Z_FULL_FLUSH);
  const Bytes last = flushed(nullptr, 0, Z_FINISH);
  uLong check = adler32(1, raw.data(), static_cast<uInt>(raw.size()));
  const uLong segment_check = adler32(1, zeros.data(), static_cast<uInt>(zeros.size()));
  RawChunk data{{'I', 'D', 'A', 'T'}, {0x78, 0xda}};
  data.data.insert(data.data.end(), rows.begin(), rows.end());
  for (std::uint64_t i = 0; i < trailing / kSegment; ++i) {
    data.data.insert(data.data.end(), segment.begin(), segment.end());
    check = adler32_combine(check, segment_check, static_cast<z_off_t>(kSegment));
  }
  data.data.insert(data.data.end(), last.begin(), last.end());
  for (int shift = 24; shift >= 0; shift -= 8) {
    data.data.push_back(static_cast<std::uint8_t>(check >> shift));
  }
  Bytes out = std::move(before);
  const Bytes chunk = chunk_bytes(data);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

}  // namespace client::texture::test_png
