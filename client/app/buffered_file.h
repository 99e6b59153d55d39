// The session's diagnostic files (the frame log and the physics trace): written through a
// buffer of their own so that a frame pays for a system call only when the buffer fills.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string_view>

namespace client::app {

/// Bytes a diagnostic file collects before they are written out.
inline constexpr std::size_t kFileBufferBytes = 8192;

/// Opens `path` for writing: created with permission bits 0666 (less the process's mask)
/// or truncated. Its bytes reach the file when the buffer fills, on `flush`, and when the
/// stream is dropped. A failed write loses the bytes it carried and nothing else: the
/// stream stays good, so a diagnostic never stops the session.
/// Nothing when the path is empty, holds a NUL byte or cannot be opened.
std::unique_ptr<std::ostream> open_buffered(std::string_view path);

}  // namespace client::app
