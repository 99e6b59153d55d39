// Inside the GPU layer: the context's shared state. The GL state last set (so a pipeline or
// bind group change reaches GL only where it differs), the framebuffers made for passes,
// and the error handler. Only the layer's own sources include this.
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/render/gpu/gpu.h"

namespace client::render::gpu {

/// GL's names for a texture format.
struct GlFormat {
  GLenum internal = 0;
  GLenum format = 0;  // of client data
  GLenum type = 0;
};
/// GL's names of `format`; all zero for a compressed one.
GlFormat gl_format(TextureFormat format);
GLenum gl_target(TextureDimension dimension, bool array_of_one = false);
GLenum gl_compare(CompareFunction compare);

class Core {
 public:
  Core(DeviceDesc desc, std::shared_ptr<void> context_owner);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void report(std::string_view operation, std::string_view message) const;
  /// Tells the ledger, when one is set, that `event` happened to the object `label`.
  void note(std::string_view event, std::string_view label) const {
    if (ledger) ledger(event, label);
  }

  /// The framebuffer for these attachments (colour views, then depth or 0), made once.
  GLuint framebuffer(const RenderPassDesc& pass);
  /// Drops the framebuffers that use `view` (its GL name may come back for another).
  void forget_view(GLuint view);

  /// Blits `texture` onto the default framebuffer, flipped.
  void present(const Texture& texture, std::uint32_t width, std::uint32_t height);
  /// Replays one command buffer.
  void replay(const CommandBuffer& buffer);
  /// Storage for the next encoder: the largest replayed buffer's, emptied. Recording
  /// thousands of commands a frame then allocates nothing.
  CommandBuffer take_storage();
  void recycle(CommandBuffer buffer);

  DeviceDesc desc;
  std::vector<std::string> last_submitted;  // the last buffer's label, then its passes
  ErrorHandler handler;
  Ledger ledger;  // empty unless someone follows the objects made and released
  GLint uniform_alignment = 256;
  GLint storage_alignment = 256;

 private:
  // What GL was last told; std::nullopt / sentinels mean unknown.
  struct Cache {
    GLuint program = ~0u;
    GLuint vao = ~0u;
    GLuint framebuffer = ~0u;
    int cull = -1;
    int polygon = -1;
    int depth_test = -1;
    int depth_write = -1;
    int depth_func = -1;
    int depth_clamp = -1;
    std::array<float, 2> bias{-1, -1};
    int scissor_test = -1;
    std::array<GLint, 4> scissor{-1, -1, -1, -1};
    std::array<float, 6> viewport{-1, -1, -1, -1, -1, -1};
    static constexpr std::size_t kTargets = 8;
    std::array<int, kTargets> blend_on{-1, -1, -1, -1, -1, -1, -1, -1};
    std::array<std::optional<BlendState>, kTargets> blend{};
    std::array<int, kTargets> mask{-1, -1, -1, -1, -1, -1, -1, -1};
    // Bound resources by flat slot, per class.
    struct Slot {
      GLuint id = ~0u;
      GLintptr offset = -1;
      GLsizeiptr size = -1;
      GLuint sampler = ~0u;
    };
    std::array<std::vector<Slot>, kBindingClasses> slots;
  };

  void apply_pipeline(const RenderPipeline& pipeline, bool read_only_depth);
  void apply_groups(const RenderPipeline& pipeline, std::array<BindGroup*, kMaxBindGroups>& groups,
                    std::uint32_t dirty);
  void set_cull(int cull);
  void set_polygon(int polygon);
  void set_depth(bool test, bool write, GLenum func);
  void set_scissor(bool on, std::array<GLint, 4> rect);
  void set_viewport(std::array<float, 6> viewport);
  void set_masks_for_clear(std::size_t colors);
  void begin_pass(const RenderPassDesc& pass);
  void end_pass(const RenderPassDesc& pass);

  Cache cache_;
  std::map<std::vector<GLuint>, GLuint> framebuffers_;
  GLuint present_source_ = 0;
  CommandBuffer spare_;  // emptied storage of the last replayed buffer  // reads the surface
                         // texture for the present blit
  std::shared_ptr<void> context_owner_;  // released last
};

}  // namespace client::render::gpu
