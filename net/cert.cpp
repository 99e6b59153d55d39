/*
 * Gives the server a self-signed P-256 certificate and key that stay the same from one start to
 * the next. `ServerCert::load_or_create` looks for both files first: a pair is read, decoded by
 * `pem_to_der` and its key tried by `check_key`; when neither exists, `generate` makes a pair and
 * `write_pair` stores it through `TempFile`. Both paths hand back DER bytes with a fingerprint
 * taken over the certificate, so a reload answers what the first start did. Failures travel as
 * `CertError`, and nothing is replaced when only one file is found.
 */
#include "net/cert.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "core/base/hash.h"
#include "core/base/utf8.h"

namespace orrvik_server {

std::string cert_error::Io::message() const {
  return fmt::format("could not access `{}`", path);
}

// The text speaks of deleting both files because one left behind would make the next start answer
// `HalfPair`.
std::string cert_error::Unreadable::message() const {
  return fmt::format(
      "the stored server certificate at `{}` is unreadable: {}. Delete it and the matching key "
      "to generate a new one — every client will have to re-pin the server's fingerprint, which "
      "looks identical to an attack from their side, so say so publicly before doing it.",
      path, reason);
}

std::string cert_error::HalfPair::message() const {
  return fmt::format(
      "the server identity is half there: `{}` exists but `{}` does not. Put the missing file "
      "back, or delete both to make a new server identity; clients that pinned the old one "
      "will refuse it",
      present, missing);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// `generate` writes these labels and `pem_to_der` searches for them, so a changed label leaves
// stored pairs unreadable. `PRIVATE KEY` is the label of unencrypted PKCS#8, the form `check_key`
// imports.
constexpr std::string_view kCertLabel = "CERTIFICATE";
constexpr std::string_view kKeyLabel = "PRIVATE KEY";
/// The subject's (and so the issuer's) common name.
constexpr std::string_view kCommonName = "orrvik server";
/// Bytes of the serial number: the first 20 of a SHA-256.
constexpr std::size_t kSerialBytes = 20;
/// Bytes of one P-256 coordinate.
constexpr std::size_t kCoordinateBytes = 32;

constexpr std::int64_t unix_seconds(std::chrono::year_month_day day) {
  return std::chrono::sys_days(day).time_since_epoch() / std::chrono::seconds(1);
}
/// Validity: UTCTime for the start, GeneralizedTime for the end (year 2050 and later).
constexpr std::int64_t kNotBefore = unix_seconds(std::chrono::year(1975) / 1 / 1);
// Far past what 32 bits of seconds can count, so the later cast needs a 64-bit `time_t`.
constexpr std::int64_t kNotAfter = unix_seconds(std::chrono::year(4096) / 1 / 1);
// 1970 to 1974 hold 1826 days, one of them a leap day; times 86,400 that is the number here.
static_assert(kNotBefore == 157'766'400);

CertError io_error(const std::filesystem::path& path, std::error_code code) {
  return CertError(cert_error::Io{path.string(), code},
                   orrvik_core::make_source(orrvik_core::TextError(code.message())));
}

// Call it straight after the failed call, before anything else can change `errno`. In a return
// statement that holds: the value is built before a local `Descriptor` closes.
std::error_code last_os_error() {
  return {errno, std::generic_category()};
}

// ---------------------------------------------------------------------------
// Files

/// Closes a descriptor when dropped.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by then it may belong to another file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  /// Closes now; false when close itself failed (a late write error).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  // -1 after `close()`, or a negative number from a failed open; the destructor leaves both alone.
  int fd_;
};

/// The whole file as text; an error for a file that is not UTF-8.
[[nodiscard]] std::expected<std::string, std::error_code> read_text(
    const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (!orrvik_core::is_valid_utf8({bytes, text.size()})) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

/// A finished temporary file in the target's directory, removed unless placed.
class TempFile {
 public:
  TempFile() = default;
  // Empties the source, whose destructor would otherwise delete the file now owned here.
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  /// Writes `contents` to a new temporary file beside `target`, created exclusively with
  /// `mode` (before the process's mask) and set to `exact_mode` when given, both before
  /// any byte is written; then syncs it.
  [[nodiscard]] static std::expected<TempFile, std::error_code> write(
      const std::filesystem::path& target, std::string_view contents, mode_t mode,
      std::optional<mode_t> exact_mode) {
    // Takes the path as soon as the file exists, so each later error return deletes the
    // half-written file.
    TempFile temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::filesystem::path candidate = target;
      std::uint32_t tag = 0;
      // The tag only has to avoid a name in use, so the attempt number will do when no random one
      // can be had.
      if (gnutls_rnd(GNUTLS_RND_NONCE, &tag, sizeof tag) < 0)
        tag = static_cast<std::uint32_t>(attempt);
      // Staying in the target's directory keeps the later rename on one file system. A target
      // `a.pem` with tag 0x2f becomes `.a.pem.0000002f.tmp`.
      candidate.replace_filename(fmt::format(".{}.{:08x}.tmp", target.filename().string(), tag));
      // `O_EXCL` makes a taken name fail with `EEXIST`, which leads to a new tag instead of
      // writing into another's file.
      fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd >= 0) {
        temp.path_ = std::move(candidate);
      } else if (errno != EEXIST) {
        return std::unexpected(last_os_error());
      }
    }
    if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
    Descriptor file(fd);
    // The process's mask can take bits away from `mode` at creation; this sets the exact ones.
    if (exact_mode && ::fchmod(file.get(), *exact_mode) != 0)
      return std::unexpected(last_os_error());
    std::string_view rest = contents;
    while (!rest.empty()) {
      const ssize_t n = ::write(file.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error());
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must reach the disk before `place` gives it the final name, or a crash could leave
    // that name on an empty or partial file. Closing here, not in the destructor, lets a late
    // error be seen.
    if (::fsync(file.get()) != 0 || !file.close()) return std::unexpected(last_os_error());
    return temp;
  }

  /// Renames the file to `target`, replacing what is there.
  [[nodiscard]] std::expected<void, std::error_code> place(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(last_os_error());
    // Tells the destructor that no temporary file is left to delete.
    path_.clear();
    return {};
  }

 private:
  std::filesystem::path path_;  // empty once placed
};

/// Writes the pair crash-safely (see `load_or_create`).
[[nodiscard]] std::expected<void, CertError> write_pair(const std::filesystem::path& directory,
                                                        const std::filesystem::path& cert_path,
                                                        const std::filesystem::path& key_path,
                                                        std::string_view cert_pem,
                                                        std::string_view key_pem) {
  // Both files are written in full before either takes its final name, so a full disk shows up
  // while the directory still holds no new identity; the temporaries then delete themselves.
  auto cert = TempFile::write(cert_path, cert_pem, 0666, std::nullopt);
  if (!cert) return std::unexpected(io_error(cert_path, cert.error()));
  // 0600 at creation and again exactly afterwards: the key's file has no group or other bits from
  // its first byte on, whatever the mask.
  auto key = TempFile::write(key_path, key_pem, 0600, 0600);
  if (!key) return std::unexpected(io_error(key_path, key.error()));
  // If the process stops between the two renames, the key stands alone and the next start answers
  // `HalfPair`.
  if (auto placed = key->place(key_path); !placed) {
    return std::unexpected(io_error(key_path, placed.error()));
  }
  if (auto placed = cert->place(cert_path); !placed) {
    // A key alone would be refused at the next start: take it back.
    ::unlink(key_path.c_str());
    return std::unexpected(io_error(cert_path, placed.error()));
  }
  // Make the new names durable; both files are in place either way.
  Descriptor dir(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// ---------------------------------------------------------------------------
// Generation

struct CrtDeleter {
  // `gnutls_x509_crt_t` is a pointer to this struct, so a `unique_ptr` can own the handle and
  // release it on each early return.
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};

/// A datum that GnuTLS allocated, wiped (it may hold the key) and freed when dropped.
struct Datum {
  gnutls_datum_t value{nullptr, 0};
  Datum() = default;
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() {
    if (value.data == nullptr) return;
    // Unlike a plain `memset` before a free, this one is not optimised away.
    gnutls_memset(value.data, 0, value.size);
    gnutls_free(value.data);
  }
  std::span<const std::uint8_t> bytes() const { return {value.data, value.size}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(value.data), value.size}; }
};

CertError generate_error(std::string_view step, int code) {
  return CertError(cert_error::Generate{},
                   orrvik_core::make_source(
                       orrvik_core::TextError(fmt::format("{}: {}", step, gnutls_strerror(code)))));
}

/// A P-256 coordinate as exactly 32 big-endian bytes.
[[nodiscard]] std::expected<std::array<std::uint8_t, kCoordinateBytes>, CertError> coordinate(
    const Datum& d) {
  // Starts as zeros and is filled from the right: 31 bytes land in out[1] to out[31] behind one
  // zero. A 33-byte value with a leading zero loses that zero first.
  std::array<std::uint8_t, kCoordinateBytes> out{};
  auto bytes = d.bytes();
  while (bytes.size() > kCoordinateBytes && bytes.front() == 0) bytes = bytes.subspan(1);
  if (bytes.size() > kCoordinateBytes) {
    return std::unexpected(generate_error("public point", GNUTLS_E_INTERNAL_ERROR));
  }
  std::copy(bytes.begin(), bytes.end(), out.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  return out;
}

/// The serial: the first 20 bytes of SHA-256 over the uncompressed public point, top bit
/// cleared so that it is positive, without the leading zero bytes DER leaves out.
[[nodiscard]] std::expected<Bytes, CertError> serial_of(gnutls_x509_privkey_t key) {
  gnutls_ecc_curve_t curve{};
  Datum x, y, secret;  // the secret scalar comes along; the datum wipes it
  int rc = gnutls_x509_privkey_export_ecc_raw(key, &curve, &x.value, &y.value, &secret.value);
  if (rc < 0) return std::unexpected(generate_error("public point", rc));
  // 0x04 marks an uncompressed point; with x and then y it makes 1 + 32 + 32 = 65 bytes. Both need
  // their fixed width, or the hash would depend on how the library trims zeros.
  Bytes point{0x04};
  for (const Datum* half : {&x, &y}) {
    const auto c = coordinate(*half);
    if (!c) return std::unexpected(c.error());
    point.insert(point.end(), c->begin(), c->end());
  }
  std::array<std::uint8_t, 32> digest{};
  rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, point.data(), point.size(), digest.data());
  if (rc < 0) return std::unexpected(generate_error("serial", rc));
  Bytes serial(digest.begin(), digest.begin() + kSerialBytes);
  serial[0] &= 0x7F;
  // DER wants the shortest form, yet a zero before a byte of 0x80 or more must stay to keep the
  // number positive: 00 00 91 becomes 00 91, and 00 12 becomes 12. At least one byte is kept.
  std::size_t skip = 0;
  while (skip + 1 < serial.size() && serial[skip] == 0 && serial[skip + 1] < 0x80) ++skip;
  serial.erase(serial.begin(), serial.begin() + static_cast<std::ptrdiff_t>(skip));
  return serial;
}

struct Generated {
  Bytes cert_der;
  Bytes key_der;
  std::string cert_pem;
  std::string key_pem;
};

[[nodiscard]] std::expected<Generated, CertError> generate() {
  gnutls_x509_privkey_t raw_key = nullptr;
  int rc = gnutls_x509_privkey_init(&raw_key);
  if (rc < 0) return std::unexpected(generate_error("key", rc));
  std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter> key(raw_key);
  rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return std::unexpected(generate_error("key", rc));
  auto serial = serial_of(key.get());
  if (!serial) return std::unexpected(serial.error());

  gnutls_x509_crt_t raw_crt = nullptr;
  rc = gnutls_x509_crt_init(&raw_crt);
  if (rc < 0) return std::unexpected(generate_error("certificate", rc));
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw_crt);

  const auto fail = [](std::string_view what, int result) {
    return std::unexpected(generate_error(what, result));
  };
  // Version 3 is the one with extensions, which the subject alternative name below needs.
  if ((rc = gnutls_x509_crt_set_version(crt.get(), 3)) < 0) return fail("version", rc);
  if ((rc = gnutls_x509_crt_set_key(crt.get(), key.get())) < 0) return fail("public key", rc);
  if ((rc = gnutls_x509_crt_set_serial(crt.get(), serial->data(), serial->size())) < 0) {
    return fail("serial", rc);
  }
  if ((rc = gnutls_x509_crt_set_activation_time(crt.get(), static_cast<time_t>(kNotBefore))) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<time_t>(kNotAfter))) < 0) {
    return fail("validity", rc);
  }
  if ((rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0,
                                          kCommonName.data(), kCommonName.size())) < 0) {
    return fail("subject", rc);
  }
  if ((rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, kServerName.data(),
                                                 kServerName.size(), GNUTLS_FSAN_SET)) < 0) {
    return fail("subject alternative name", rc);
  }
  // Signed with its own key: the issuer becomes the subject.
  if ((rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0)) < 0) {
    return fail("signature", rc);
  }

  // These wipe and free the key's copies on every return below.
  Datum cert_der, key_der, cert_pem, key_pem;
  rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &cert_der.value);
  if (rc < 0) return std::unexpected(generate_error("certificate export", rc));
  // No password with `GNUTLS_PKCS_PLAIN` gives unencrypted PKCS#8, matching the import in
  // `check_key`.
  rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                         &key_der.value);
  if (rc < 0) return std::unexpected(generate_error("key export", rc));
  // The PEM files hold exactly the DER returned, so the fingerprint of a reloaded pair
  // is the same.
  rc = gnutls_pem_base64_encode2(std::string(kCertLabel).c_str(), &cert_der.value, &cert_pem.value);
  if (rc < 0) return std::unexpected(generate_error("certificate export", rc));
  rc = gnutls_pem_base64_encode2(std::string(kKeyLabel).c_str(), &key_der.value, &key_pem.value);
  if (rc < 0) return std::unexpected(generate_error("key export", rc));

  const auto bytes_of = [](const Datum& d) { return Bytes(d.bytes().begin(), d.bytes().end()); };
  return Generated{bytes_of(cert_der), bytes_of(key_der), std::string(cert_pem.text()),
                   std::string(key_pem.text())};
}

// ---------------------------------------------------------------------------
// PEM

int base64_value(unsigned char c) {
  // 'A' to 'Z' are 0 to 25, 'a' to 'z' 26 to 51, the digits 52 to 61. Padding gets -1 like a
  // foreign character, which is why `pem_to_der` tests for '=' first.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/// The length of the white-space character (Unicode White_Space) that starts `text`,
/// or 0. Past ASCII these are few enough to list by their UTF-8 bytes.
std::size_t white_space_at(std::string_view text) {
  const auto byte = [&](std::size_t i) -> unsigned {
    // 0x100 equals no byte, so a sequence cut off at the end of the text matches nothing and needs
    // no length checks.
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x100;
  };
  const unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned b2 = byte(2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)
      return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

/// Parses the PKCS#8 DER of a key, as TLS will, so that a bad key is refused naming its
/// file. Errors: the library's text.
[[nodiscard]] std::expected<void, std::string> check_key(const Bytes& der) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (const int rc = gnutls_x509_privkey_init(&raw_key); rc < 0)
    return std::unexpected(std::string(gnutls_strerror(rc)));
  std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter> key(raw_key);
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                             static_cast<unsigned>(der.size())};
  if (const int rc = gnutls_x509_privkey_import_pkcs8(key.get(), &datum, GNUTLS_X509_FMT_DER,
                                                      nullptr, GNUTLS_PKCS_PLAIN);
      rc < 0) {
    return std::unexpected(std::string(gnutls_strerror(rc)));
  }
  return {};
}

}  // namespace

// Decodes the first block with this label and ignores text before and after it. The answer is none
// when a marker is absent or when, ahead of any padding, the body holds a character that is
// neither base64 nor white space.
std::optional<Bytes> pem_to_der(std::string_view pem, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  const std::size_t begin_at = pem.find(begin);
  if (begin_at == std::string_view::npos) return std::nullopt;
  const std::size_t body_at = begin_at + begin.size();
  // The search starts behind the opening marker, so an END line earlier in the text does not
  // count.
  const std::size_t end_at = pem.find(end, body_at);
  if (end_at == std::string_view::npos) return std::nullopt;
  std::string_view body = pem.substr(body_at, end_at - body_at);

  Bytes out;
  out.reserve(body.size() / 4 * 3 + 3);
  unsigned bits = 0;     // pending bits, the oldest highest
  unsigned pending = 0;  // how many
  while (!body.empty()) {
    if (const std::size_t space = white_space_at(body); space != 0) {
      body.remove_prefix(space);
      continue;
    }
    if (body.front() == '=') break;
    const int value = base64_value(static_cast<unsigned char>(body.front()));
    if (value < 0) return std::nullopt;
    body.remove_prefix(1);
    // At most 12 bits are pending, so the mask only cuts off bits already written out. For "TQ==",
    // T is 19 and Q is 16: 19 * 64 + 16 = 1232, and 1232 >> 4 = 77 is the one byte; the 4 bits
    // left are dropped at the padding.
    bits = (bits << 6 | static_cast<unsigned>(value)) & 0xFFFF;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> pending));
    }
  }
  return out;
}

// Hashes the DER, so line breaks or text around the block in the PEM file do not change it.
Fingerprint fingerprint_of(std::span<const std::uint8_t> der) {
  return orrvik_core::identity::labelled_hash(kFingerprintLabel, der);
}

std::string ServerCert::fingerprint_hex() const {
  std::string out;
  out.reserve(2 * fingerprint.size());
  for (const std::uint8_t b : fingerprint) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Settles which files exist before it reads or writes anything. A pair it has seen is left as it
// is: damage ends in an error, and `generate` runs only when neither file was seen.
std::expected<ServerCert, CertError> ServerCert::load_or_create(
    const std::filesystem::path& directory) {
  const std::filesystem::path cert_path = directory / kCertFileName;
  const std::filesystem::path key_path = directory / kKeyFileName;
  const auto exists = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;  // an error while asking counts as missing
  };

  const bool has_key = exists(key_path);
  const bool has_cert = exists(cert_path);
  // Making a new pair here would replace the file that is left and change the fingerprint clients
  // have pinned, so the choice goes to the operator.
  if (has_key != has_cert) {
    const auto& [present, missing] =
        has_key ? std::pair(key_path, cert_path) : std::pair(cert_path, key_path);
    return std::unexpected(CertError(cert_error::HalfPair{present.string(), missing.string()}));
  }
  if (has_key) {
    auto cert_text = read_text(cert_path);
    if (!cert_text) return std::unexpected(io_error(cert_path, cert_text.error()));
    auto key_text = read_text(key_path);
    if (!key_text) return std::unexpected(io_error(key_path, key_text.error()));
    auto cert_der = pem_to_der(*cert_text, kCertLabel);
    if (!cert_der) {
      return std::unexpected(
          CertError(cert_error::Unreadable{cert_path.string(), "no CERTIFICATE block found"}));
    }
    auto key_der = pem_to_der(*key_text, kKeyLabel);
    // Wiped before the result is tested, so the error return leaves no key text in this buffer
    // either.
    gnutls_memset(key_text->data(), 0, key_text->size());
    if (!key_der) {
      return std::unexpected(
          CertError(cert_error::Unreadable{key_path.string(), "no PRIVATE KEY block found"}));
    }
    if (auto parsed = check_key(*key_der); !parsed) {
      gnutls_memset(key_der->data(), 0, key_der->size());
      return std::unexpected(CertError(cert_error::Unreadable{
          key_path.string(), "the private key does not parse: " + parsed.error()}));
    }
    ServerCert loaded;
    // Must come before the move on the next line, which empties `cert_der`.
    loaded.fingerprint = fingerprint_of(*cert_der);
    loaded.cert_chain.push_back(std::move(*cert_der));
    loaded.key = std::move(*key_der);
    return loaded;
  }

  // An empty path means the current directory, which needs no creating; a directory already there
  // is no error.
  if (!directory.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return std::unexpected(io_error(directory, ec));
  }
  auto generated = generate();
  if (!generated) return std::unexpected(generated.error());
  auto written =
      write_pair(directory, cert_path, key_path, generated->cert_pem, generated->key_pem);
  // Wiped whether or not the write worked, hence before the result is looked at.
  gnutls_memset(generated->key_pem.data(), 0, generated->key_pem.size());
  if (!written) return std::unexpected(written.error());

  ServerCert created;
  created.fingerprint = fingerprint_of(generated->cert_der);
  created.cert_chain.push_back(std::move(generated->cert_der));
  created.key = std::move(generated->key_der);
  return created;
}

}  // namespace orrvik_server
