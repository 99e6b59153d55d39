#include "client/app/buffered_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <streambuf>
#include <string>

namespace client::app {

namespace {

/// A stream buffer over a file descriptor it owns.
class FileBuffer final : public std::streambuf {
 public:
  explicit FileBuffer(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() override {
    drain();
    ::close(fd_);
  }

 protected:
  int_type overflow(int_type ch) override {
    drain();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
  }

  int sync() override {
    drain();
    return 0;
  }

 private:
  // Writes out what the buffer holds and empties it; an error drops the rest.
  void drain() {
    const char* from = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0) {
      const ssize_t n = ::write(fd_, from, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      from += n;
      left -= static_cast<std::size_t>(n);
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  int fd_;
  std::array<char, kFileBufferBytes> buffer_{};
};

/// The buffer comes first so that it exists before the stream that points at it.
struct BufferHolder {
  explicit BufferHolder(int fd) : buffer(fd) {}
  FileBuffer buffer;
};

class BufferedFile final : private BufferHolder, public std::ostream {
 public:
  explicit BufferedFile(int fd) : BufferHolder(fd), std::ostream(&buffer) {}
  ~BufferedFile() override { flush(); }
};

}  // namespace

std::unique_ptr<std::ostream> open_buffered(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return nullptr;
  const std::string owned(path);
  const int fd = ::open(owned.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return std::make_unique<BufferedFile>(fd);
}

}  // namespace client::app
