// Fakes of the platform under the client shell: a window that records its cursor, a GPU
// surface that gives scripted outcomes and records what is drawn, a painter and toolkit
// input that count, a platform that makes them (failing at a chosen step) and an event loop
// that remembers being ended. Tests drive the window handler and the frame with them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include "client/platform/window.h"
#include "tests/client/support/recording_renderer.h"

namespace client::test {

// A window that records its cursor and grants a lock or a confinement as told.
struct FakeWindow final : platform::Window {
  platform::Size inner_size() const override { return size; }
  float scale_factor() const override { return 1; }
  void request_redraw() override { ++redraws; }
  bool lock() override {
    ++locks;
    locked = grants_lock;
    return grants_lock;
  }
  bool confine() override {
    ++confines;
    confined = grants_confine;
    return grants_confine;
  }
  void release() override {
    locked = false;
    confined = false;
    ++releases;
  }
  void show(bool visible) override { shown = visible; }

  bool grabbed() const { return locked || confined; }

  platform::Size size{64, 32};
  bool grants_lock = true;
  bool grants_confine = true;
  bool locked = false;
  bool confined = false;
  bool shown = true;
  int locks = 0;
  int confines = 0;
  int releases = 0;
  int redraws = 0;
};

// A surface that gives a chosen outcome and records its configurations and what is drawn.
class ScriptedSurface final : public platform::GpuSurface {
 public:
  void configure(const platform::SurfaceConfig& config) override {
    config_ = config;
    ++configured;
  }
  const platform::SurfaceConfig& config() const override { return config_; }
  platform::Acquired acquire() override {
    ++acquires;
    return next;
  }
  void clear(const char* label, std::array<float, 4>) override { cleared.emplace_back(label); }
  void present() override { ++presents; }

  platform::Acquired next = platform::acquire::Frame{};
  int configured = 0;
  int acquires = 0;
  int presents = 0;
  std::vector<std::string> cleared;  // pass labels

 private:
  platform::SurfaceConfig config_;
};

// Counts the frames painted and keeps the last one's size in points and pixels per point.
struct FakePainter final : platform::Painter {
  struct Seen {
    float points_wide = 0;
    float points_high = 0;
    float pixels_per_point = 0;
  };
  FakePainter(int* painted, Seen* seen) : painted(painted), seen(seen) {}
  void paint(const ImDrawData& data, const gui::TextureStore& /*textures*/,
             platform::Size /*size*/) override {
    ++*painted;
    *seen = {data.DisplaySize.x, data.DisplaySize.y, data.FramebufferScale.x};
  }
  int* painted;
  Seen* seen;
};

// The toolkit's input: keeps the events it is told to keep, counts its frames.
struct FakeUiInput final : platform::UiInput {
  struct State {
    bool consume = false;  // the toolkit wants every event for itself
    int events = 0;
    int frames = 0;
    int applied = 0;
  };
  explicit FakeUiInput(State* state) : state(state) {}
  bool on_event(const platform::WindowEvent& /*event*/) override {
    ++state->events;
    return state->consume;
  }
  void new_frame() override { ++state->frames; }
  void apply_requests() override { ++state->applied; }
  State* state;
};

// Makes fake windows, surfaces and recording renderers; fails at a chosen step with that
// step's name as the error. What it made stays reachable for the test.
struct FakePlatform final : platform::Platform {
  enum class Step { None, Window, Surface, Gpu, Renderer };

  std::expected<std::shared_ptr<platform::Window>, std::string> create_window(
      const platform::WindowAttributes& attributes) override {
    made.push_back("window");
    asked = attributes;
    if (fail_at == Step::Window) return std::unexpected("no window here");
    window = std::make_shared<FakeWindow>();
    window->size = window_size;
    return window;
  }
  std::expected<std::unique_ptr<platform::GpuSurface>, std::string> create_surface(
      const std::shared_ptr<platform::Window>& /*window*/) override {
    made.push_back("surface");
    if (fail_at == Step::Surface) return std::unexpected("no surface here");
    auto owned = std::make_unique<ScriptedSurface>();
    surface = owned.get();
    return owned;
  }
  std::expected<render::Gpu, std::string> open_gpu(platform::GpuSurface& /*surface*/) override {
    made.push_back("gpu");
    if (fail_at == Step::Gpu) return std::unexpected("no GPU adapter here");
    return render::Gpu{};
  }
  std::expected<std::unique_ptr<render::Renderer>, std::string> create_renderer(
      const render::Gpu& /*gpu*/, config::RenderMode mode, platform::Size size) override {
    made.push_back("renderer");
    renderer_modes.push_back(mode);
    renderer_sizes.push_back(size);
    if (fail_at == Step::Renderer) return std::unexpected("no renderer here");
    auto owned = std::make_unique<RecordingRenderer>();
    renderer = owned.get();
    return owned;
  }
  std::unique_ptr<platform::Painter> create_painter(platform::GpuSurface& /*surface*/) override {
    made.push_back("painter");
    return std::make_unique<FakePainter>(&painted, &seen);
  }
  std::unique_ptr<platform::UiInput> create_ui_input(const std::shared_ptr<platform::Window>&,
                                                     ImGuiContext* /*ui*/) override {
    made.push_back("ui input");
    return std::make_unique<FakeUiInput>(&ui);
  }

  Step fail_at = Step::None;
  platform::Size window_size{640, 360};
  std::vector<std::string> made;  // steps in call order
  platform::WindowAttributes asked;
  std::shared_ptr<FakeWindow> window;
  ScriptedSurface* surface = nullptr;
  RecordingRenderer* renderer = nullptr;  // the last one made
  std::vector<config::RenderMode> renderer_modes;
  std::vector<platform::Size> renderer_sizes;
  int painted = 0;
  FakePainter::Seen seen;
  FakeUiInput::State ui;
};

// Remembers whether the handler ended it.
struct FakeLoop final : platform::EventLoop {
  void exit() override { ++exits; }
  int exits = 0;
};

}  // namespace client::test
