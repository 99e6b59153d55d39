#include "client/texture/decode.h"

#include <fmt/format.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// libpng reports errors by longjmp. setjmp is called in `guarded` alone, and the code that
// runs below it until libpng returns (the steps and the callbacks) holds no object with a
// destructor at any point where libpng may jump: a jump skips nothing. The C++ work
// (buffers, the reader, the checks) runs between the guarded steps, in `decode_steps`.

namespace client::texture {

namespace texture_error {
std::string OverSize::message() const {
  return fmt::format(
      "texture declares {}x{}, over the {}px limit. Refused before decoding: a header claiming "
      "huge dimensions costs 40 bytes to send and gigabytes to honour.",
      width, height, kMaxTextureSide);
}
std::string OverBytes::message() const {
  return fmt::format("texture would decode to {} bytes, over the {}-byte limit", bytes,
                     kMaxTextureBytes);
}
std::string NotDecodable::message() const {
  return "texture is not a decodable PNG: " + text;
}
std::string DecoderPanicked::message() const {
  return "the texture decoder panicked; this texture has been disabled";
}
}  // namespace texture_error

namespace {

using texture_error::DecoderPanicked;
using texture_error::NotDecodable;

/// What the callbacks share with the decode: plain data only, since libpng may leave a
/// callback by longjmp.
struct DecodeState {
  const PngReader* read = nullptr;   // the file's bytes
  std::size_t in_use = 0;            // decoder bytes allocated and not yet freed
  std::size_t peak = 0;              // the most `in_use` has been
  std::size_t inflated = 0;          // bytes the compressed ancillary chunks inflated to
  bool over_limit = false;           // an allocation or an inflation would pass the limit
  bool panicked = false;             // the reader threw
  std::size_t rows_left = SIZE_MAX;  // decoded rows still to come, every pass counted
  std::size_t read_after_rows = 0;   // file bytes asked for once every row was decoded
  bool stopped_after_rows = false;   // the read was cut off with every row in place
  char message[256] = {};            // the decoder's error text
};

// ---- The counting allocator, shared by libpng and the ancillary-chunk inflater.

// Each block carries its size in front, so that a free can be counted.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* counted_alloc(DecodeState& state, std::size_t size) {
  const std::size_t room =
      kDecoderMemoryLimit - std::min(kDecoderMemoryLimit, state.in_use + state.inflated);
  if (size > room) {
    state.over_limit = true;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  state.in_use += size;
  state.peak = std::max(state.peak, state.in_use);
  return block + kBlockHeader;
}

void counted_free(DecodeState& state, void* pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  state.in_use -= size;
  std::free(block);
}

png_voidp png_alloc(png_structp png, png_alloc_size_t size) {
  return counted_alloc(*static_cast<DecodeState*>(png_get_mem_ptr(png)), size);
}
void png_release(png_structp png, png_voidp pointer) {
  counted_free(*static_cast<DecodeState*>(png_get_mem_ptr(png)), pointer);
}
voidpf zlib_alloc(voidpf opaque, uInt items, uInt size) {
  return counted_alloc(*static_cast<DecodeState*>(opaque), std::size_t{items} * size);
}
void zlib_release(voidpf opaque, voidpf pointer) {
  counted_free(*static_cast<DecodeState*>(opaque), pointer);
}

// ---- libpng's callbacks.

[[noreturn]] void on_error(png_structp png, png_const_charp text) {
  auto* state = static_cast<DecodeState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", text);
  png_longjmp(png, 1);
}

// Warnings (a bad ancillary checksum, an unknown chunk) are dropped: a hostile file could
// otherwise write as many lines as it has chunks.
void on_warning(png_structp, png_const_charp) {}

bool read_or_panic(DecodeState& state, png_bytep into, std::size_t size) noexcept {
  try {
    return (*state.read)(std::span<std::uint8_t>(into, size));
  } catch (...) {
    state.panicked = true;
    return false;
  }
}

void on_read(png_structp png, png_bytep into, png_size_t size) {
  auto* state = static_cast<DecodeState*>(png_get_io_ptr(png));
  if (state->rows_left == 0) {
    // libpng inflates the image data to its end after the last row, however far that is:
    // zeros deflate a thousandfold, so a few megabytes would cost seconds. The end of the
    // stream and its checksums are read as long as they are near.
    state->read_after_rows += size;
    if (state->read_after_rows > kReadAfterRows) {
      state->stopped_after_rows = true;
      png_error(png, "compressed data goes on far past the last row");
    }
  }
  if (!read_or_panic(*state, into, size)) {
    png_error(png, state->panicked ? "reading the file failed" : "unexpected end of file");
  }
}

// The ancillary chunks whose payload is compressed. libpng would inflate them to keep
// texts and colour profiles, which textures never use; they are routed here instead and
// inflated to nothing against the decoder's limit, so that a few kilobytes inflating to
// gigabytes cost no more than the limit.
constexpr png_byte kCompressedChunks[] = "zTXt\0iTXt\0iCCP";
constexpr int kCompressedChunkCount = 3;

/// Where the compressed stream of a zTXt, iTXt or iCCP chunk starts: after its keyword and
/// method byte (for iTXt also the flag, language and translated keyword); the chunk's size
/// when it holds none (an uncompressed iTXt, a malformed chunk).
std::size_t compressed_start(const png_unknown_chunk& chunk) {
  const png_byte* data = chunk.data;
  const std::size_t size = chunk.size;
  const auto after_nul = [&](std::size_t from) -> std::size_t {
    if (from >= size) return size;
    const void* nul = std::memchr(data + from, 0, size - from);
    return nul == nullptr ? size : static_cast<const png_byte*>(nul) - data + 1;
  };
  std::size_t at = after_nul(0);
  if (std::memcmp(chunk.name, "iTXt", 4) == 0) {
    if (at + 2 > size || data[at] == 0) return size;  // uncompressed text
    return after_nul(after_nul(at + 2));
  }
  return std::min(size, at + 1);
}

/// Inflates `size` bytes to nothing, adding what they inflate to into `state.inflated`.
/// False when that passes the limit.
bool count_inflated(DecodeState& state, const png_byte* data, std::size_t size) {
  z_stream stream{};
  stream.zalloc = zlib_alloc;
  stream.zfree = zlib_release;
  stream.opaque = &state;
  if (inflateInit(&stream) != Z_OK) return !state.over_limit;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  png_byte sink[16384];
  int status = Z_OK;
  while (status == Z_OK && !state.over_limit) {
    stream.next_out = sink;
    stream.avail_out = sizeof sink;
    status = inflate(&stream, Z_NO_FLUSH);
    state.inflated += sizeof sink - stream.avail_out;
    if (state.in_use + state.inflated > kDecoderMemoryLimit) state.over_limit = true;
  }
  inflateEnd(&stream);
  return !state.over_limit;
}

int on_unknown_chunk(png_structp png, png_unknown_chunkp chunk) {
  auto* state = static_cast<DecodeState*>(png_get_user_chunk_ptr(png));
  const bool compressed = std::memcmp(chunk->name, "zTXt", 4) == 0 ||
                          std::memcmp(chunk->name, "iTXt", 4) == 0 ||
                          std::memcmp(chunk->name, "iCCP", 4) == 0;
  if (!compressed) return 0;  // libpng's own handling of unknown chunks
  const std::size_t start = compressed_start(*chunk);
  if (start >= chunk->size) return 1;  // nothing to inflate; dropped
  return count_inflated(*state, chunk->data + start, chunk->size - start) ? 1 : -1;
}

/// Called for every decoded row (of every interlace pass) once its data is inflated and
/// before libpng reads on.
void on_row(png_structp png, png_row_infop, png_bytep) {
  auto* state = static_cast<DecodeState*>(png_get_io_ptr(png));
  if (state->rows_left > 0) --state->rows_left;
}

/// How many rows libpng decodes for an image of `width` × `height`: each of the seven
/// passes of an interlaced image that has columns decodes its own rows.
std::size_t decoded_rows(std::uint32_t width, std::uint32_t height, bool interlaced) {
  if (!interlaced) return height;
  std::size_t rows = 0;
  for (int pass = 0; pass < 7; ++pass) {
    if (PNG_PASS_COLS(width, pass) > 0) rows += PNG_PASS_ROWS(height, pass);
  }
  return rows;
}

// ---- The guarded steps: libpng calls only.

using Step = void (*)(png_structp, png_infop, void*);

void read_header(png_structp png, png_infop info, void*) {
  // Any size libpng can hold passes its header check: the size checks here name it.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(png, kDecoderMemoryLimit);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kCompressedChunks,
                              kCompressedChunkCount);
  png_set_expand(png);
  png_set_strip_16(png);
  png_read_info(png, info);
}

void update_info(png_structp png, png_infop info, void*) {
  png_set_interlace_handling(png);
  png_set_read_user_transform_fn(png, on_row);
  png_read_update_info(png, info);
}

void read_rows(png_structp png, png_infop, void* rows) {
  png_read_image(png, static_cast<png_bytepp>(rows));
}

/// Runs `step`, and is where libpng's errors land: false after an error.
[[gnu::noinline]] bool guarded(png_structp png, png_infop info, Step step, void* argument) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  step(png, info, argument);
  return true;
}

// ---- The decode.

/// Frees libpng's structures however the decode ends.
struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngRead() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

TextureError failure(const DecodeState& state) {
  if (state.panicked) return DecoderPanicked{};
  if (state.over_limit) {
    return NotDecodable{
        fmt::format("decoding needs more than the {}-byte memory limit", kDecoderMemoryLimit)};
  }
  return NotDecodable{state.message};
}

/// The decoded samples of one colour type as RGBA. `channels` is 1 (grey), 2 (grey and
/// alpha), 3 (RGB) or 4 (RGBA).
std::expected<Image, TextureError> to_rgba(std::uint32_t width, std::uint32_t height,
                                           int colour_type, std::span<const std::uint8_t> decoded) {
  struct Layout {
    int colour_type;
    std::size_t channels;
    const char* name;
  };
  static constexpr Layout kLayouts[] = {
      {PNG_COLOR_TYPE_GRAY, 1, "grey"},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 2, "grey+alpha"},
      {PNG_COLOR_TYPE_RGB, 3, "RGB"},
      {PNG_COLOR_TYPE_RGB_ALPHA, 4, "RGBA"},
  };
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    return std::unexpected(NotDecodable{"indexed colour survived normalisation"});
  }
  const Layout* layout = std::ranges::find(kLayouts, colour_type, &Layout::colour_type);
  if (layout == std::end(kLayouts)) {
    return std::unexpected(NotDecodable{fmt::format("unknown colour type {}", colour_type)});
  }
  const std::size_t pixels = std::size_t{width} * height;
  const std::size_t channels = layout->channels;
  if (decoded.size() < pixels * channels) {
    return std::unexpected(NotDecodable{fmt::format(
        "expected {} bytes of {}, got {}", pixels * channels, layout->name, decoded.size())});
  }
  Image image{width, height, std::vector<std::uint8_t>(pixels * 4)};
  const bool colour = channels >= 3, alpha = channels % 2 == 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* in = &decoded[i * channels];
    std::uint8_t* out = &image.pixels[i * 4];
    out[0] = in[0];
    out[1] = colour ? in[1] : in[0];
    out[2] = colour ? in[2] : in[0];
    out[3] = alpha ? in[channels - 1] : 255;
  }
  return image;
}

std::expected<Image, TextureError> decode_steps(DecodeState& state) {
  PngRead read;
  read.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning, &state,
                                      png_alloc, png_release);
  if (read.png != nullptr) read.info = png_create_info_struct(read.png);
  if (read.info == nullptr) {
    if (state.over_limit) return std::unexpected(failure(state));
    return std::unexpected(NotDecodable{"the decoder could not start"});
  }
  png_set_read_fn(read.png, &state, on_read);
  png_set_read_user_chunk_fn(read.png, &state, on_unknown_chunk);
  const auto step = [&](Step run, void* argument) {
    return guarded(read.png, read.info, run, argument) && !state.over_limit;
  };

  if (!step(read_header, nullptr)) return std::unexpected(failure(state));
  // The declared size, checked before any image data is read.
  const std::uint32_t width = png_get_image_width(read.png, read.info);
  const std::uint32_t height = png_get_image_height(read.png, read.info);
  if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide) {
    return std::unexpected(texture_error::OverSize{width, height});
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > kMaxTexturePixels) return std::unexpected(texture_error::OverBytes{pixels * 4});

  if (!step(update_info, nullptr)) return std::unexpected(failure(state));
  const std::size_t row_bytes = png_get_rowbytes(read.png, read.info);
  if (row_bytes > std::size_t{width} * 4) {
    // Normalisation leaves at most four 8-bit samples a pixel.
    return std::unexpected(
        NotDecodable{fmt::format("rows of {} bytes for {} pixels", row_bytes, width)});
  }
  std::vector<std::uint8_t> decoded(row_bytes * height);  // zeroed: rows never written stay 0
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = decoded.data() + std::size_t{y} * row_bytes;
  state.rows_left = decoded_rows(width, height,
                                 png_get_interlace_type(read.png, read.info) != PNG_INTERLACE_NONE);
  if (!step(read_rows, rows.data()) && !state.stopped_after_rows) {
    return std::unexpected(failure(state));
  }
  return to_rgba(width, height, png_get_color_type(read.png, read.info), decoded);
}

}  // namespace

std::expected<Image, TextureError> decode_png_from(const PngReader& read, DecodeCost* cost) {
  DecodeState state;
  state.read = &read;
  std::expected<Image, TextureError> result = std::unexpected(DecoderPanicked{});
  try {
    result = decode_steps(state);
  } catch (...) {
    result = std::unexpected(DecoderPanicked{});
  }
  if (cost != nullptr) cost->peak_decoder_bytes = state.peak;
  return result;
}

std::expected<Image, TextureError> decode_png(std::span<const std::uint8_t> bytes,
                                              DecodeCost* cost) {
  std::size_t at = 0;
  return decode_png_from(
      [&](std::span<std::uint8_t> into) {
        if (into.size() > bytes.size() - at) return false;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
        at += into.size();
        return true;
      },
      cost);
}

}  // namespace client::texture
