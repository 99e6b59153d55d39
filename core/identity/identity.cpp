#include "core/identity/identity.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>  // renameat2
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/base/little_endian.h"
#include "core/base/hash.h"

namespace orrvik_core::identity {
namespace {

/// libsodium must be set up once before use; the result never changes afterwards.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::error_code last_os_error() {
  return {errno, std::generic_category()};
}

/// Closes a descriptor when dropped.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  /// Closes now and reports the failure of close itself.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Canonical encodings (sign bit clear) of the y coordinates of the eight points of small
// order: y = 0 (order 4), 1 (the identity), p - 1 (order 2) and the pair y8, p - y8 of
// the four points of order 8. A point on the curve has small order exactly when its
// [8]-multiple is the identity, which is exactly when its y is one of these.
constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY = {{
    {0x00},
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

/// True when the y coordinate (sign bit ignored) is below p = 2^255 - 19, as RFC 8032
/// decoding requires.
bool y_is_canonical(const std::array<std::uint8_t, 32>& encoding) {
  if ((encoding[31] & 0x7F) != 0x7F) return true;
  for (std::size_t i = 30; i >= 1; --i) {
    if (encoding[i] != 0xFF) return true;
  }
  return encoding[0] < 0xED;
}

bool has_small_order(const std::array<std::uint8_t, 32>& encoding) {
  std::array<std::uint8_t, 32> y = encoding;
  y[31] &= 0x7F;
  for (const auto& small : kSmallOrderY) {
    if (y == small) return true;
  }
  return false;
}

/// Writes all of `bytes`, retrying on interruption and short writes.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

/// Reads the existing key file: none when it does not exist.
[[nodiscard]] std::expected<std::optional<Identity>, IdentityError> read_key_file(
    const std::filesystem::path& path) {
  const std::string shown = path.string();
  // Non-blocking, so that a FIFO in the key file's place cannot stall the open.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(key_file_error(shown, last_os_error()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(key_file_error(shown, last_os_error()));
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(key_file_error(shown, std::make_error_code(std::errc::is_a_directory)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        key_file_error(shown, std::make_error_code(std::errc::invalid_argument)));
  }
  if (static_cast<std::uint64_t>(st.st_size) != kKeyFileSize) {
    return std::unexpected(
        IdentityError(identity_error::KeyFileSize{shown, static_cast<std::uint64_t>(st.st_size)}));
  }
  std::array<std::uint8_t, kSeedSize + 1> seed{};  // one spare byte shows a file that grew
  std::size_t got = 0;
  while (got < seed.size()) {
    const ssize_t n = ::read(fd.get(), seed.data() + got, seed.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      sodium_memzero(seed.data(), seed.size());
      return std::unexpected(key_file_error(shown, last_os_error()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeyFileSize) {
    sodium_memzero(seed.data(), seed.size());
    return std::unexpected(IdentityError(identity_error::KeyFileSize{shown, got}));
  }
  Identity identity =
      Identity::from_seed(std::span<const std::uint8_t, kSeedSize>(seed.data(), kSeedSize));
  sodium_memzero(seed.data(), seed.size());
  return identity;
}

/// Moves the finished temporary file to `path` without replacing anything there.
/// Returns 0, or the errno of the failure (EEXIST when `path` exists).
int place_without_replacing(const std::string& temp, const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // Filesystems without the no-replace rename still refuse to link over a name.
  if (::link(temp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

/// Creates the key file for a new identity. None when another writer created the file
/// first (the caller reads theirs).
[[nodiscard]] std::expected<std::optional<Identity>, IdentityError> create_key_file(
    const std::filesystem::path& path, const EntropySource& entropy) {
  const std::string shown = path.string();
  auto identity = ORRVIK_TRY(Identity::generate(entropy));

  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(key_file_error(shown, ec));
  }

  // The secret goes into a temporary file that mkostemp creates exclusively with mode
  // 0600, so no byte of it is ever readable by others, and a crash never leaves a
  // partial key file under the real name.
  std::filesystem::path temp_path = path;
  temp_path.replace_filename(fmt::format(".{}.XXXXXX", path.filename().string()));
  std::string temp = temp_path.string();
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(key_file_error(shown, last_os_error()));
  const auto fail = [&](std::error_code code) {
    ::unlink(temp.c_str());
    return std::unexpected(key_file_error(shown, code));
  };
  int rc;
  do {
    rc = ::fchmod(fd.get(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_os_error());
  if (!write_all(fd.get(), identity.seed())) return fail(last_os_error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  if (!fd.close()) return fail(last_os_error());

  const int placed = place_without_replacing(temp, path);
  if (placed == EEXIST) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  if (placed != 0) return fail({placed, std::generic_category()});
  // Make the new name durable; the key is in place either way, so a failure here is
  // not reported.
  FileDescriptor dir(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return identity;
}

}  // namespace

[[nodiscard]] std::expected<PublicKey, IdentityError> public_key_from_bytes(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPublicKeySize)
    return std::unexpected(IdentityError(identity_error::BadPublicKey{}));
  std::array<std::uint8_t, kPublicKeySize> encoding;
  std::copy(bytes.begin(), bytes.end(), encoding.begin());
  if (!y_is_canonical(encoding) || has_small_order(encoding)) {
    return std::unexpected(IdentityError(identity_error::BadPublicKey{}));
  }
  // Adding the point to itself decompresses it; libsodium refuses an encoding whose x
  // does not exist (not on the curve) and checks nothing else here.
  std::array<std::uint8_t, 32> doubled;
  if (!sodium_ready() ||
      crypto_core_ed25519_add(doubled.data(), encoding.data(), encoding.data()) != 0) {
    return std::unexpected(IdentityError(identity_error::BadPublicKey{}));
  }
  return PublicKey(encoding);
}

bool verify_strict(std::span<const std::uint8_t, kPublicKeySize> public_key,
                   std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  // libsodium (1.0.16 and later, unless built for compatibility) refuses a non-canonical
  // S, a small-order R, a non-canonical or small-order key, and compares the encoding of
  // [S]B - [k]A with R byte for byte: the strict form. The tests hold it to that.
  if (signature.size() != kSignatureSize || !sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool os_entropy(std::span<std::uint8_t, kSeedSize> out) {
  return ::getrandom(out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
}

std::expected<Identity, IdentityError> Identity::load_or_create(const std::filesystem::path& path) {
  return load_or_create(path, os_entropy);
}

std::expected<Identity, IdentityError> Identity::load_or_create(const std::filesystem::path& path,
                                                                const EntropySource& entropy) {
  // Two rounds: when another process creates the file between our look and our
  // placing, the second round reads the file it made.
  for (int round = 0; round < 2; ++round) {
    auto existing = ORRVIK_TRY(read_key_file(path));
    if (existing) return std::move(*existing);
    auto created = ORRVIK_TRY(create_key_file(path, entropy));
    if (created) return std::move(*created);
  }
  return std::unexpected(
      key_file_error(path.string(), std::make_error_code(std::errc::file_exists)));
}

std::expected<Identity, IdentityError> Identity::generate() {
  return generate(os_entropy);
}

std::expected<Identity, IdentityError> Identity::generate(const EntropySource& entropy) {
  std::array<std::uint8_t, kSeedSize> seed{};
  if (!entropy || !entropy(seed)) {
    sodium_memzero(seed.data(), seed.size());
    return std::unexpected(IdentityError(identity_error::Entropy{}));
  }
  Identity identity = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return identity;
}

Identity Identity::from_seed(std::span<const std::uint8_t, kSeedSize> seed) {
  std::array<std::uint8_t, kPublicKeySize> public_key;
  std::array<std::uint8_t, 64> secret;
  // Deriving a key pair from a seed only hashes and multiplies; it does not fail.
  (void)sodium_ready();
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  Identity identity(secret, PublicKey(public_key));
  sodium_memzero(secret.data(), secret.size());
  return identity;
}

Identity::~Identity() {
  sodium_memzero(secret_.data(), secret_.size());
}

Signature Identity::sign(std::span<const std::uint8_t> message) const {
  Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

PlayerUuid Identity::uuid_as_root() const {
  return PlayerUuid::from_root_key(public_.bytes());
}

std::vector<std::uint8_t> challenge_payload(std::span<const std::uint8_t, kNonceSize> nonce,
                                            std::span<const std::uint8_t> fingerprint,
                                            std::uint32_t protocol_version) {
  const auto version = le_bytes(protocol_version);
  return labelled_bytes(kChallengeLabel, {nonce, fingerprint, version});
}

[[nodiscard]] std::expected<void, IdentityError> verify_challenge(
    const PublicKey& key, std::span<const std::uint8_t, kNonceSize> nonce,
    std::span<const std::uint8_t> fingerprint, std::uint32_t protocol_version,
    std::span<const std::uint8_t> signature) {
  const auto payload = challenge_payload(nonce, fingerprint, protocol_version);
  if (!verify_strict(key.bytes(), payload, signature)) {
    return std::unexpected(IdentityError(identity_error::VerificationFailed{}));
  }
  return {};
}

std::expected<Verified, IdentityError> SelfSovereign::verify(
    const KeyLookup& lookup, const PublicKey& key, std::span<const std::uint8_t, kNonceSize> nonce,
    std::span<const std::uint8_t> fingerprint, std::uint32_t protocol_version,
    std::span<const std::uint8_t> signature) const {
  ORRVIK_TRY(verify_challenge(key, nonce, fingerprint, protocol_version, signature));
  if (auto uuid = lookup.identity_of(key)) return Verified{*uuid, false};
  return Verified{PlayerUuid::from_root_key(key.bytes()), true};
}

}  // namespace orrvik_core::identity
