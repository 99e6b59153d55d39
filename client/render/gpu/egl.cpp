/*
 * Opens an OpenGL 4.5 core context without a window and makes it current on the calling thread.
 * request_adapter() takes the EGL steps in a fixed order, and the first one that fails ends it
 * with a message. A shared EglContext holds the handles from the start, so an early return cleans
 * up through its destructor. On success the caller gets that same object as a shared_ptr<void>,
 * and the context lives until the last copy goes.
 */
#include "client/render/gpu/egl.h"

// epoxy's EGL header, never <EGL/egl.h>: the two declare the same names.
#include <epoxy/egl.h>

#include <cstdio>

namespace client::render::gpu {

namespace {

// eglGetError() also resets the stored error, so call this once, straight after the failing call
// and before any other EGL call.
std::string egl_error(const char* what) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(eglGetError()));
  return std::string(what) + " (EGL error " + code + ")";
}

// The context. The display is the process's one surfaceless display, shared by every
// context on it: it stays initialised (terminating it would end the other contexts too).
struct EglContext {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  ~EglContext() {
    if (context == EGL_NO_CONTEXT) return;
    // EGL puts off destroying a context that is still current, so it is unbound first.
    if (eglGetCurrentContext() == context) {
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(display, context);
  }
};

}  // namespace

std::expected<std::shared_ptr<void>, std::string> EglInstance::request_adapter() {
  // Platform extensions belong to the client, not to a display, hence the query with
  // EGL_NO_DISPLAY before one exists.
  if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
    return std::unexpected("EGL offers no surfaceless platform");
  }
  auto owned = std::make_shared<EglContext>();
  owned->display =
      eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (owned->display == EGL_NO_DISPLAY) return std::unexpected(egl_error("no EGL display"));
  EGLint major = 0;
  EGLint minor = 0;
  if (eglInitialize(owned->display, &major, &minor) != EGL_TRUE) {
    return std::unexpected(egl_error("EGL did not initialise"));
  }
  // EGL's default API is OpenGL ES; without this, eglCreateContext would not make a desktop
  // context.
  if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
    return std::unexpected(egl_error("EGL refuses desktop OpenGL"));
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                               4,
                               EGL_CONTEXT_MINOR_VERSION,
                               5,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                               EGL_NONE};
  owned->context = eglCreateContext(owned->display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (owned->context == EGL_NO_CONTEXT) {
    return std::unexpected(egl_error("no OpenGL 4.5 core context could be made"));
  }
  // With no surfaces bound there is no default framebuffer, so drawing has to go into framebuffer
  // objects.
  if (eglMakeCurrent(owned->display, EGL_NO_SURFACE, EGL_NO_SURFACE, owned->context) != EGL_TRUE) {
    return std::unexpected(egl_error("the OpenGL context could not be made current"));
  }
  return owned;
}

}  // namespace client::render::gpu
