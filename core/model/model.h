// A loaded model, as the model loader yields it from a binary glTF file. The loader and
// the model's contents arrive with the model subsystem; until then nothing is loaded and
// a model is only ever carried, never built.
#pragma once

namespace orrvik_core::model {

/// A model ready to be drawn.
struct Model {};

}  // namespace orrvik_core::model
