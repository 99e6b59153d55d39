#include "client/render/null_renderer.h"

#include "core/model/model.h"

namespace client::render {

std::array<std::string, 2> NullRenderer::descriptions() const {
  return {"no GPU", "nothing is drawn"};
}

void NullRenderer::add_model(std::string /*id*/, orrvik_core::model::Model /*model*/,
                             float /*scale*/) {}

}  // namespace client::render
