// Reading whole files with a bound: the file is opened once, its status comes from the
// open descriptor, and a read never takes more than the caller allows, so a file that
// grows between the status and the read cannot make it read more. The bytes land in
// memory of their own that is never zero-filled first; large buffers are mapped in huge
// pages where the system offers them, since faulting in fresh small pages costs more than
// reading and hashing the bytes. Files that matter are written beside their place and
// renamed into it, so a reader never meets half of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace orrvik_core::fileio {

/// Bytes read from a file. Move-only; owns its memory.
class FileBytes {
 public:
  FileBytes() = default;
  /// Empty, with room for `capacity` bytes that are not initialised. Throws
  /// std::bad_alloc when no memory is left.
  [[nodiscard]] static FileBytes with_room(std::size_t capacity) { return FileBytes(capacity); }
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT(google-explicit-constructor)

 private:
  friend class InputFile;
  /// Room for `capacity` bytes, uninitialised. Throws std::bad_alloc when none is left.
  explicit FileBytes(std::size_t capacity);
  void release();
  /// Gives back the mapped pages past the bytes held.
  void shrink_to_fit();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;      // bytes held
  std::size_t capacity_ = 0;  // bytes of room
  void* mapping_ = nullptr;   // the mapped region, or null for heap memory
  std::size_t mapped_ = 0;    // length of the mapped region
};

/// A file opened for reading (links followed), with its status at open.
class InputFile {
 public:
  /// Opens `path` read-only; a FIFO or device is opened without blocking.
  /// Errors: the operating-system error of open or fstat.
  [[nodiscard]] static std::expected<InputFile, std::error_code> open(
      const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  /// The size from the status read at open, in bytes.
  std::uint64_t size() const { return size_; }
  /// Whether the status read at open was that of a regular file.
  bool regular() const { return regular_; }
  /// The size as the file's status gives it now (0 when that cannot be read).
  std::uint64_t current_size() const;

  /// Reads from the current position until the end of the file or until `limit` bytes
  /// are held, in room for the size from the status plus one byte.
  /// Errors: the operating-system error of read (a directory gives EISDIR).
  [[nodiscard]] std::expected<FileBytes, std::error_code> read_up_to(std::uint64_t limit);
  /// The same into `out`, replacing what it held: its room is used first and grows when
  /// the file is longer. Memory set aside before a burst of parallel reads keeps the
  /// mapping calls off the reading threads.
  /// Errors: as `read_up_to`; `out` is then empty.
  [[nodiscard]] std::expected<void, std::error_code> read_into(FileBytes& out,
                                                               std::uint64_t limit);

 private:
  InputFile(int fd, std::uint64_t size, bool regular) : fd_(fd), size_(size), regular_(regular) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool regular_ = false;
};

/// The whole file at `path` as text bytes (not checked for UTF-8).
/// Errors: the operating-system error of open or read.
[[nodiscard]] std::expected<std::string, std::error_code> read_text(
    const std::filesystem::path& path);

/// Where a replacing write failed: the operating-system error and the file it concerned
/// (the temporary file while writing it, the target at the rename).
struct WriteFailure {
  std::error_code code;
  std::filesystem::path path;
};

/// How `replace_file` names and finishes its temporary file.
struct ReplaceOptions {
  /// Between the target's file name and the six random characters of the temporary name.
  std::string_view infix = ".tmp.";
  /// Flush the bytes and the new name to the disk: without it a crash can leave the new
  /// name holding fewer bytes than were written.
  bool sync = true;
};

/// Publishes `bytes` under `target` in one step: writes them to a temporary file beside it,
/// created exclusively under a name unique to this call, and renames that over `target`.
/// A reader sees the former file or the new one whole, never a part; two writers of one
/// target never share a temporary file. The temporary file is removed on any failure.
/// Creates no folders. Errors: `WriteFailure` of the create, write, sync or rename.
[[nodiscard]] std::expected<void, WriteFailure> replace_file(const std::filesystem::path& target,
                                                             std::span<const std::uint8_t> bytes,
                                                             const ReplaceOptions& options = {});
/// The same for text.
[[nodiscard]] std::expected<void, WriteFailure> replace_file(const std::filesystem::path& target,
                                                             std::string_view text,
                                                             const ReplaceOptions& options = {});

}  // namespace orrvik_core::fileio
