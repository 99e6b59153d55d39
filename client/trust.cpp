#include "client/trust.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/fileio.h"
#include "core/base/log.h"
#include "core/base/unicode.h"

namespace client::trust {

namespace unicode = orrvik_core::unicode;

std::string to_hex(std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The file's text when it exists and is UTF-8; none when it does not exist. Errors: the
/// operating-system error, EILSEQ for bytes that are not UTF-8.
std::expected<std::optional<std::string>, std::error_code> read_file(
    const std::filesystem::path& path) {
  auto text = orrvik_core::fileio::read_text(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(text.error());
  }
  if (unicode::first_invalid_utf8(*text)) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return std::move(*text);
}

/// An exclusive advisory lock on a folder, held while it lives; none when the folder
/// cannot be opened (saving then goes on unlocked: the merge still keeps most pins).
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

TrustError unusable(std::filesystem::path path, std::error_code code) {
  return TrustError(trust_error::Unusable{std::move(path), code});
}

}  // namespace

std::map<std::string, Fingerprint> parse_known_hosts(std::string_view text, bool warn) {
  std::map<std::string, Fingerprint> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = unicode::trim_white_space(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The first piece runs to the first white space; the second from the next non-space
    // to the white space after it. Anything after is ignored.
    const auto gap = unicode::find_white_space(line);
    std::optional<Fingerprint> fingerprint;
    if (gap) {
      std::string_view rest = unicode::trim_white_space(line.substr(gap->at + gap->length));
      if (const auto next = unicode::find_white_space(rest)) rest = rest.substr(0, next->at);
      fingerprint = parse_fingerprint(rest);
    }
    if (!fingerprint) {
      if (warn) orrvik_core::log::warn("skipping an unreadable known-hosts entry");
      continue;
    }
    entries[std::string(line.substr(0, gap->at))] = *fingerprint;
  }
  return entries;
}

std::string known_hosts_text(const std::map<std::string, Fingerprint>& entries) {
  std::string text(kKnownHostsHeader);
  for (const auto& [address, fingerprint] : entries) {
    text += address;
    text += ' ';
    text += to_hex(fingerprint);
    text += '\n';
  }
  return text;
}

std::optional<Fingerprint> parse_fingerprint(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Fingerprint out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string trust_error::Unusable::message() const {
  return "known-hosts file `" + unicode::display_path(path) + "` is unusable";
}

TrustStore TrustStore::load(const std::filesystem::path& path) {
  TrustStore store{path, {}};
  const auto text = read_file(path);
  if (text && *text) store.entries = parse_known_hosts(**text, true);
  return store;
}

std::expected<void, TrustError> TrustStore::save() {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) return std::unexpected(unusable(folder, code));
  }
  const FolderLock lock(folder);
  // What other clients pinned since this store was read stays; a file that cannot be
  // read may hold pins too, so it is left as it is.
  const auto current = read_file(path);
  if (!current) return std::unexpected(unusable(path, current.error()));
  std::map<std::string, Fingerprint> merged =
      *current ? parse_known_hosts(**current, false) : std::map<std::string, Fingerprint>{};
  for (const auto& [address, fingerprint] : entries) merged[address] = fingerprint;
  if (auto written = orrvik_core::fileio::replace_file(path, known_hosts_text(merged)); !written) {
    return std::unexpected(unusable(path, written.error().code));
  }
  entries = std::move(merged);
  return {};
}

std::optional<Fingerprint> TrustStore::pinned(std::string_view address) const {
  const auto found = entries.find(std::string(address));
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

}  // namespace client::trust
