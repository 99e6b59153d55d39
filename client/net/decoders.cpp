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
  table->model = [](std::span<const std::uint8_t>,
                    const ModelLimits&) -> Decoded<orrvik_core::model::Model> {
    // Stand-in until the model loader arrives: nothing is drawn for a server's models.
    return std::unexpected(std::string("no model loader in this build"));
  };
  table->sound = [](std::span<const std::uint8_t> bytes,
                    const audio::SoundLimits& limits) -> Decoded<audio::DecodedSound> {
    auto sound = audio::decode_isolated(bytes, limits);
    if (!sound) return std::unexpected(sound.error().message());
    return std::move(*sound);
  };
  return table;
}

}  // namespace client::net
