#include "core/base/fileio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <limits>
#include <utility>

namespace orrvik_core::fileio {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

/// The least a read's buffer grows by once the file turns out longer than its status said.
constexpr std::uint64_t kMinGrowth = 64 * 1024;
/// Buffers from this size up are mapped on their own rather than taken from the heap.
constexpr std::size_t kMapThreshold = 1 << 20;
/// The huge page size a mapped buffer is aligned to, so whole huge pages can back it.
constexpr std::size_t kHugePage = 2 << 20;

std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

/// Anonymous memory of `length` bytes (a multiple of `kHugePage`) starting on a huge-page
/// boundary. Throws std::bad_alloc when none is left.
void* map_aligned(std::size_t length) {
  const int prot = PROT_READ | PROT_WRITE;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  // The kernel usually aligns a mapping of whole huge pages by itself.
  void* region = ::mmap(nullptr, length, prot, flags, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  if (reinterpret_cast<std::uintptr_t>(region) % kHugePage == 0) return region;
  ::munmap(region, length);
  // Otherwise map a huge page more than needed and trim both ends to the boundary.
  const std::size_t span = length + kHugePage;
  region = ::mmap(nullptr, span, prot, flags, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(region);
  const std::uintptr_t aligned = round_up(base, kHugePage);
  if (aligned > base) ::munmap(region, aligned - base);
  const std::uintptr_t end = aligned + length;
  if (base + span > end) ::munmap(reinterpret_cast<void*>(end), base + span - end);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

FileBytes::FileBytes(std::size_t capacity) : capacity_(capacity) {
  if (capacity < kMapThreshold) {
    data_ = new std::uint8_t[capacity];  // uninitialised: the read fills it
    return;
  }
  // Whole huge pages: a small page faulted in on its own costs more than its bytes do.
  mapped_ = round_up(capacity, kHugePage);
  mapping_ = map_aligned(mapped_);
  // Only a hint: without huge pages the buffer is simply made of small ones.
  ::madvise(mapping_, mapped_, MADV_HUGEPAGE);
  data_ = static_cast<std::uint8_t*>(mapping_);
}

void FileBytes::shrink_to_fit() {
  if (mapping_ == nullptr) return;
  const std::size_t keep =
      round_up(std::max<std::size_t>(size_, 1), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  // A small unused tail stays: giving it back splits a huge page, which costs more than the
  // memory is worth.
  if (mapped_ - keep <= mapped_ / 8) return;
  ::munmap(data_ + keep, mapped_ - keep);
  mapped_ = keep;
  capacity_ = keep;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  release();
}

void FileBytes::release() {
  if (mapping_ != nullptr) {
    ::munmap(mapping_, mapped_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  mapping_ = nullptr;
  size_ = capacity_ = mapped_ = 0;
}

std::expected<InputFile, std::error_code> InputFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in a file's place must not stall the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::error_code code = last_error();
    ::close(fd);
    return std::unexpected(code);
  }
  const bool regular = S_ISREG(st.st_mode);
  const std::uint64_t size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  return InputFile(fd, size, regular);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), regular_(other.regular_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    regular_ = other.regular_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t InputFile::current_size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<FileBytes, std::error_code> InputFile::read_up_to(std::uint64_t limit) {
  const std::uint64_t cap =
      std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max() / 2);
  // The size from the status plus one byte, which shows a file that grew.
  FileBytes out(static_cast<std::size_t>(size_ < cap ? size_ + 1 : cap));
  auto read = read_into(out, limit);
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<void, std::error_code> InputFile::read_into(FileBytes& out, std::uint64_t limit) {
  const std::uint64_t cap =
      std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max() / 2);
  out.size_ = 0;
  while (true) {
    if (out.size_ == out.capacity_) {
      if (out.capacity_ >= cap) break;
      const std::uint64_t grown =
          std::min<std::uint64_t>(cap, std::max<std::uint64_t>(out.capacity_ * 2, kMinGrowth));
      FileBytes bigger(static_cast<std::size_t>(grown));
      if (out.size_ > 0) std::memcpy(bigger.data_, out.data_, out.size_);
      bigger.size_ = out.size_;
      out = std::move(bigger);
    }
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(out.capacity_, cap) - out.size_);
    const ssize_t n = ::read(fd_, out.data_ + out.size_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code code = last_error();
      out = FileBytes();
      return std::unexpected(code);
    }
    if (n == 0) break;
    out.size_ += static_cast<std::size_t>(n);
    if (out.size_ >= cap) break;
  }
  out.shrink_to_fit();
  return {};
}

std::expected<std::string, std::error_code> read_text(const std::filesystem::path& path) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto bytes = file->read_up_to(std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::expected<void, WriteFailure> replace_file(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> bytes,
                                               const ReplaceOptions& options) {
  std::filesystem::path temp_path = target;
  temp_path.replace_filename(target.filename().string() + std::string(options.infix) + "XXXXXX");
  std::string temp = temp_path.string();
  // mkostemp creates the name exclusively (O_EXCL), so no other writer can hold it.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(WriteFailure{last_error(), std::move(temp_path)});
  const auto fail = [&](std::error_code code, std::filesystem::path path) {
    ::unlink(temp.c_str());
    return std::unexpected(WriteFailure{code, std::move(path)});
  };
  std::span<const std::uint8_t> rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code code = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      ::close(fd);
      return fail(code, temp);
    }
    rest = rest.subspan(static_cast<std::size_t>(n));
  }
  if (options.sync && ::fsync(fd) != 0) {
    const std::error_code code = last_error();
    ::close(fd);
    return fail(code, temp);
  }
  // close reports a failed delayed write on some file systems.
  if (::close(fd) != 0 && errno != EINTR) return fail(last_error(), temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error(), target);
  if (options.sync) {
    // Make the new name durable; the file is in place either way.
    const std::filesystem::path parent = target.parent_path();
    const int dir =
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

std::expected<void, WriteFailure> replace_file(const std::filesystem::path& target,
                                               std::string_view text,
                                               const ReplaceOptions& options) {
  return replace_file(
      target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

}  // namespace orrvik_core::fileio
