// Painting the interface toolkit's shapes over a frame: the toolkit's GPU painter (its
// textures, buffers and pipeline on the GPU layer) and `paint_ui`, which runs one frame of
// it in the fixed order: textures set, buffers uploaded, pass "hud", submit, textures freed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/gui/textures.h"
#include "client/render/device.h"
#include "client/render/gpu/gpu.h"

struct ImDrawData;

namespace client::render {

/// One texture of the frame's changes: created whole, or patched at `pos`.
struct UiTextureSet {
  gui::TextureId id = 0;
  std::optional<std::array<std::uint32_t, 2>> pos{};  // none: the whole texture, (re)created
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels{};  // width × height × 4, sRGB-encoded, straight alpha
  gui::TextureOptions options{};
};

/// The frame's texture changes: set (in order) before drawing, freed after submission.
struct UiTexturesDelta {
  std::vector<UiTextureSet> set{};
  std::vector<gui::TextureId> free{};
};

/// The toolkit context's state that painting reads: its zoom factor, behind a read-write
/// lock shared with the shell that sets it from the interface scale.
class UiContext {
 public:
  float zoom() const {
    std::shared_lock lock(mutex_);
    return zoom_;
  }
  void set_zoom(float zoom) {
    std::unique_lock lock(mutex_);
    zoom_ = zoom;
  }

 private:
  mutable std::shared_mutex mutex_;
  float zoom_ = 1.0f;  // guarded by mutex_
};

/// The target as the painter draws into it.
struct ScreenDescriptor {
  std::array<std::uint32_t, 2> size_in_pixels{1, 1};
  float pixels_per_point = 1.0f;
};

/// The toolkit's GPU painter for one target format.
class UiPainter {
 public:
  /// Builds the pipeline "hud" for targets of `format`. Errors: the shader's log.
  [[nodiscard]] static std::expected<std::unique_ptr<UiPainter>, std::string> create(
      const Gpu& gpu, gpu::TextureFormat format);

  /// Creates a texture, or patches part of one already there.
  void update_texture(const UiTextureSet& set);
  /// Uploads the meshes and the screen through the queue. Returns the command buffers of
  /// custom paint callbacks: none, as none are used.
  std::vector<gpu::CommandBuffer> update_buffers(const ImDrawData& shapes,
                                                 const ScreenDescriptor& screen,
                                                 gpu::CommandEncoder& encoder);
  /// Draws every mesh in order, each clipped to its rectangle.
  void render(gpu::RenderPass& pass, const ImDrawData& shapes, const ScreenDescriptor& screen);
  void free_texture(gui::TextureId id);

  bool has_texture(gui::TextureId id) const { return textures_.contains(id); }
  std::size_t texture_count() const { return textures_.size(); }
  /// The pixels per point of the last buffer update.
  float last_pixels_per_point() const { return last_ppp_; }

 private:
  struct Held {
    std::shared_ptr<gpu::Texture> texture{};
    std::shared_ptr<gpu::BindGroup> group{};
  };
  struct ListRange {
    std::int32_t base_vertex = 0;
    std::uint32_t first_index = 0;
  };

  UiPainter() = default;
  std::shared_ptr<gpu::Sampler> sampler(const gui::TextureOptions& options);
  std::shared_ptr<gpu::BindGroup> group_for(const std::shared_ptr<gpu::Texture>& texture,
                                            const gui::TextureOptions& options);

  Gpu gpu_{};
  std::shared_ptr<gpu::RenderPipeline> pipeline_{};
  std::shared_ptr<gpu::BindGroupLayout> texture_layout_{};
  std::shared_ptr<gpu::Buffer> screen_{};
  std::shared_ptr<gpu::BindGroup> screen_group_{};
  // Three sets of mesh buffers taken in turn, so a frame's upload never waits for the
  // frames before it to finish drawing from the same memory.
  static constexpr std::size_t kRing = 3;
  std::array<std::shared_ptr<gpu::Buffer>, kRing> vertices_{};
  std::array<std::shared_ptr<gpu::Buffer>, kRing> indices_{};
  std::size_t turn_ = 0;  // the set of the last update
  Held blank_;            // white, for draws without a texture of their own
  std::map<gui::TextureId, Held> textures_{};
  std::map<std::uint8_t, std::shared_ptr<gpu::Sampler>> samplers_{};
  std::vector<ListRange> ranges_{};      // per draw list, of the last update
  std::vector<std::uint8_t> staging_{};  // vertices, then indices, reused
  float last_ppp_ = 0;
};

/// What `paint_ui` uses of the shell's window state.
struct UiSurface {
  Gpu gpu{};                             // device and queue
  float scale_factor = 1.0f;             // the window's physical pixels per logical pixel
  std::shared_ptr<UiContext> context{};  // its zoom factor
  UiPainter* painter = nullptr;          // for the surface's format
  std::uint32_t width = 1;               // the surface's configured size in pixels
  std::uint32_t height = 1;
};

/// Paints `shapes` over `target` at zoom × scale pixels per point, setting the textures of
/// `changes` before and freeing its free list after the submission. A frame without shapes
/// still submits an empty "hud" pass.
void paint_ui(UiSurface& surface, const ImDrawData& shapes, const UiTexturesDelta& changes,
              const std::shared_ptr<gpu::TextureView>& target);

}  // namespace client::render
