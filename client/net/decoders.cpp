/*
 * Builds the table of real decoders, wrapping each so that its own error type is reduced to
 * display text and callers handle one kind of failure. Exceptions are not caught here; that is
 * left to guarded.
 */
#include "client/net/decoders.h"

#include "client/texture/decode.h"

namespace client::net {

std::shared_ptr<const Decoders> Decoders::standard() {
  auto table = std::make_shared<Decoders>();
  table->image = [](std::span<const std::uint8_t> bytes) -> Decoded<texture::Image> {
    auto image = texture::decode_png(bytes);
    if (!image) return std::unexpected(image.error().message());
    return std::move(*image);
  };
  // The limits come from the caller on each call, so the table itself holds no policy on sizes.
  table->model = [](std::span<const std::uint8_t> bytes,
                    const ModelLimits& limits) -> Decoded<orrvik_core::model::Model> {
    auto model = orrvik_core::model::ingest::load_contained(bytes, limits);
    if (!model) return std::unexpected(model.error().message());
    return std::move(*model);
  };
  table->sound = [](std::span<const std::uint8_t> bytes,
                    const audio::ingest::Limits& limits) -> Decoded<audio::ingest::Decoded> {
    auto sound = audio::decode_isolated(bytes, limits);
    if (!sound) return std::unexpected(sound.error().message());
    return std::move(*sound);
  };
  return table;
}

}  // namespace client::net
