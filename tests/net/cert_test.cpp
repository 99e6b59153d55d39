#include "net/cert.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace orrvik_server {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

/// The names in a directory, sorted.
std::vector<std::string> listing(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("orrvik-cert-" + std::to_string(random()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

/// A certificate parsed by GnuTLS, for checking what was generated.
class Parsed {
 public:
  explicit Parsed(const Bytes& der) {
    gnutls_x509_crt_init(&crt_);
    const gnutls_datum_t datum{const_cast<std::uint8_t*>(der.data()),
                               static_cast<unsigned>(der.size())};
    ok_ = gnutls_x509_crt_import(crt_, &datum, GNUTLS_X509_FMT_DER) == 0;
  }
  ~Parsed() { gnutls_x509_crt_deinit(crt_); }
  bool ok() const { return ok_; }
  gnutls_x509_crt_t get() const { return crt_; }

  std::string dn(bool issuer) const {
    gnutls_datum_t out{};
    const int rc =
        issuer ? gnutls_x509_crt_get_issuer_dn2(crt_, &out) : gnutls_x509_crt_get_dn2(crt_, &out);
    EXPECT_EQ(rc, 0);
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
  }

 private:
  gnutls_x509_crt_t crt_ = nullptr;
  bool ok_ = false;
};

Bytes strip_leading_zeros(Bytes bytes) {
  while (bytes.size() > 1 && bytes.front() == 0) bytes.erase(bytes.begin());
  return bytes;
}

TEST_F(CertTest, AFreshDirectoryGetsANewPairWithTheDocumentedFields) {
  const fs::path directory = root_ / "world" / "certs";  // does not exist yet
  const mode_t old_mask = ::umask(0);
  const auto cert = ServerCert::load_or_create(directory);
  ::umask(old_mask);
  ASSERT_TRUE(cert) << cert.error().message();
  ASSERT_EQ(cert->cert_chain.size(), 1u);
  const Bytes& der = cert->cert_chain[0];
  EXPECT_EQ(cert->fingerprint, fingerprint_of(der));

  // Files: exactly the pair, nothing temporary left; the key owner-only, the certificate
  // with the default mode (the mask was 0).
  EXPECT_EQ(listing(directory), (std::vector<std::string>{"server-cert.pem", "server-key.pem"}));
  EXPECT_EQ(mode_of(directory / "server-key.pem"), 0600u);
  EXPECT_EQ(mode_of(directory / "server-cert.pem"), 0666u);
  EXPECT_EQ(pem_to_der(read_file(directory / "server-cert.pem"), "CERTIFICATE"), der);
  EXPECT_EQ(pem_to_der(read_file(directory / "server-key.pem"), "PRIVATE KEY"), cert->key);

  const Parsed crt(der);
  ASSERT_TRUE(crt.ok());
  EXPECT_EQ(gnutls_x509_crt_get_version(crt.get()), 3);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.get()), GNUTLS_SIGN_ECDSA_SHA256);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, &x, &y), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);

  // Exactly one subject alternative name: the DNS name.
  char name[64] = {};
  size_t name_size = sizeof name;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.get(), 0, name, &name_size, nullptr),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(name, name_size), "orrvik-server");
  name_size = sizeof name;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.get(), 1, name, &name_size, nullptr),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

  // Self-signed: issuer is subject, and its own key verifies the signature.
  EXPECT_EQ(crt.dn(true), crt.dn(false));
  EXPECT_TRUE(crt.dn(false).starts_with("CN="));
  gnutls_x509_crt_t self = crt.get();
  unsigned status = 1;
  EXPECT_EQ(gnutls_x509_crt_verify(crt.get(), &self, 1, GNUTLS_VERIFY_DISABLE_CA_SIGN, &status), 0);
  EXPECT_EQ(status, 0u);

  // Validity 1975-01-01 as UTCTime to 4096-01-01 as GeneralizedTime.
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt.get()), 157'766'400);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt.get()), 67'090'118'400);
  const std::string raw(der.begin(), der.end());
  EXPECT_NE(raw.find(std::string("\x17\x0d") + "750101000000Z"), std::string::npos);
  EXPECT_NE(raw.find(std::string("\x18\x0f") + "40960101000000Z"), std::string::npos);

  // Serial: SHA-256 of the uncompressed point, first 20 bytes, top bit cleared.
  Bytes point{0x04};
  for (const gnutls_datum_t* half : {&x, &y}) {
    Bytes c = strip_leading_zeros(Bytes(half->data, half->data + half->size));
    point.insert(point.end(), 32 - c.size(), 0);
    point.insert(point.end(), c.begin(), c.end());
  }
  gnutls_free(x.data);
  gnutls_free(y.data);
  Bytes digest(32);
  ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, point.data(), point.size(), digest.data()), 0);
  digest.resize(20);
  digest[0] &= 0x7F;
  Bytes serial(32);
  size_t serial_size = serial.size();
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt.get(), serial.data(), &serial_size), 0);
  serial.resize(serial_size);
  EXPECT_EQ(strip_leading_zeros(serial), strip_leading_zeros(digest));

  // The key is a plain PKCS#8 P-256 key belonging to the certificate.
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_privkey_init(&key);
  const gnutls_datum_t key_datum{const_cast<std::uint8_t*>(cert->key.data()),
                                 static_cast<unsigned>(cert->key.size())};
  ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key, &key_datum, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN),
            0);
  Bytes key_id(64), crt_id(64);
  size_t key_id_size = key_id.size(), crt_id_size = crt_id.size();
  ASSERT_EQ(gnutls_x509_privkey_get_key_id(key, 0, key_id.data(), &key_id_size), 0);
  ASSERT_EQ(gnutls_x509_crt_get_key_id(crt.get(), 0, crt_id.data(), &crt_id_size), 0);
  key_id.resize(key_id_size);
  crt_id.resize(crt_id_size);
  EXPECT_EQ(key_id, crt_id);
  gnutls_x509_privkey_deinit(key);
}

TEST_F(CertTest, ASecondStartLoadsThePairWithTheSameFingerprint) {
  const auto first = ServerCert::load_or_create(root_);
  ASSERT_TRUE(first);
  const auto second = ServerCert::load_or_create(root_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->cert_chain, first->cert_chain);
  EXPECT_EQ(second->key, first->key);
  EXPECT_EQ(second->fingerprint_hex(), first->fingerprint_hex());
}

TEST_F(CertTest, ALoneFileIsRefusedNamingBothFilesAndTheRemedy) {
  const auto original = ServerCert::load_or_create(root_);
  ASSERT_TRUE(original);
  const std::string cert_path = (root_ / "server-cert.pem").string();
  const std::string key_path = (root_ / "server-key.pem").string();
  const std::string cert_text = read_file(cert_path);
  const std::string key_text = read_file(key_path);
  const struct {
    const char* removed;
    std::string present, missing;
  } cases[] = {{"server-key.pem", cert_path, key_path}, {"server-cert.pem", key_path, cert_path}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    fs::remove(root_ / c.removed);
    const std::string kept = read_file(c.present);
    const auto refused = ServerCert::load_or_create(root_);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<cert_error::HalfPair>());
    EXPECT_EQ(refused.error().message(),
              "the server identity is half there: `" + c.present + "` exists but `" + c.missing +
                  "` does not. Put the missing file back, or delete both to make a new server "
                  "identity; clients that pinned the old one will refuse it");
    // Nothing was made or changed: the identity clients pinned can still be put back.
    EXPECT_EQ(listing(root_).size(), 1u);
    EXPECT_EQ(read_file(c.present), kept);
    write_file(cert_path, cert_text);
    write_file(key_path, key_text);
  }
  const auto restored = ServerCert::load_or_create(root_);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->fingerprint, original->fingerprint);
}

TEST_F(CertTest, AFailedWriteLeavesNoPairBehind) {
  // Files may not grow past a few bytes (the limit is lowered for this process only,
  // with the signal it raises ignored): the new pair cannot be written, and nothing of it
  // is left, no lone key and no temporary file.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = ServerCert::load_or_create(root_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<cert_error::Io>());
  EXPECT_EQ(result.error().get<cert_error::Io>()->path, (root_ / "server-cert.pem").string());
  EXPECT_EQ(
      orrvik_core::format_error_chain(result.error()),
      "could not access `" + (root_ / "server-cert.pem").string() + "`\ncaused by: File too large");
  EXPECT_TRUE(listing(root_).empty());
}

TEST_F(CertTest, StoredFilesThatCannotBeUsedAreRefusedWithTheirPath) {
  const auto made = ServerCert::load_or_create(root_);
  ASSERT_TRUE(made);
  const std::string cert_text = read_file(root_ / "server-cert.pem");
  const std::string key_text = read_file(root_ / "server-key.pem");
  const std::string cert_path = (root_ / "server-cert.pem").string();
  const std::string key_path = (root_ / "server-key.pem").string();

  // Text around the block does not matter.
  write_file(root_ / "server-cert.pem", "issued for the test\n" + cert_text + "trailing words\n");
  auto loaded = ServerCert::load_or_create(root_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->fingerprint, made->fingerprint);

  write_file(root_ / "server-cert.pem", "no block at all");
  loaded = ServerCert::load_or_create(root_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "the stored server certificate at `" + cert_path +
                "` is unreadable: no CERTIFICATE block found. Delete it and the matching key to "
                "generate a new one — every client will have to re-pin the server's fingerprint, "
                "which looks identical to an attack from their side, so say so publicly before "
                "doing it.");

  write_file(root_ / "server-cert.pem", "\xff\xfe not text");
  loaded = ServerCert::load_or_create(root_);
  ASSERT_FALSE(loaded);
  ASSERT_TRUE(loaded.error().is<cert_error::Io>());
  EXPECT_EQ(loaded.error().get<cert_error::Io>()->path, cert_path);

  // An SEC 1 key is not the PKCS#8 block asked for.
  write_file(root_ / "server-cert.pem", cert_text);
  write_file(root_ / "server-key.pem",
             "-----BEGIN EC PRIVATE KEY-----\nQUJD\n-----END EC PRIVATE KEY-----\n");
  loaded = ServerCert::load_or_create(root_);
  ASSERT_FALSE(loaded);
  const cert_error::Unreadable* unreadable = loaded.error().get<cert_error::Unreadable>();
  ASSERT_NE(unreadable, nullptr);
  EXPECT_EQ(unreadable->path, key_path);
  EXPECT_EQ(unreadable->reason, "no PRIVATE KEY block found");

  // A block that is no key names the file and why, before TLS would see it.
  write_file(root_ / "server-key.pem",
             "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n");
  loaded = ServerCert::load_or_create(root_);
  ASSERT_FALSE(loaded);
  unreadable = loaded.error().get<cert_error::Unreadable>();
  ASSERT_NE(unreadable, nullptr);
  EXPECT_EQ(unreadable->path, key_path);
  EXPECT_TRUE(unreadable->reason.starts_with("the private key does not parse: "))
      << unreadable->reason;
  EXPECT_GT(unreadable->reason.size(), std::string("the private key does not parse: ").size());

  // A key that cannot be read at all: the file and the system's reason.
  fs::remove(root_ / "server-key.pem");
  fs::create_directories(root_ / "server-key.pem");
  loaded = ServerCert::load_or_create(root_);
  ASSERT_FALSE(loaded);
  ASSERT_TRUE(loaded.error().is<cert_error::Io>());
  EXPECT_EQ(orrvik_core::format_error_chain(loaded.error()),
            "could not access `" + key_path + "`\ncaused by: Is a directory");
  fs::remove(root_ / "server-key.pem");

  // An empty block loads; only TLS refuses it later. Nothing was rewritten meanwhile.
  write_file(root_ / "server-key.pem", key_text);
  write_file(root_ / "server-cert.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  loaded = ServerCert::load_or_create(root_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cert_chain, std::vector<Bytes>{Bytes{}});
  EXPECT_EQ(read_file(root_ / "server-key.pem"), key_text);
}

TEST(PemToDer, DecodesTheFirstBlockOfTheLabel) {
  const auto block = [](std::string body) {
    return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<Bytes> expected;
  };
  const std::vector<Case> cases = {
      {"three bytes", block("QUJD"), Bytes{0x41, 0x42, 0x43}},
      {"padded", block("QUI="), Bytes{0x41, 0x42}},
      {"after the padding nothing counts", block("QUI=*&not base64"), Bytes{0x41, 0x42}},
      {"left-over bits dropped", block("QUJ"), Bytes{0x41, 0x42}},
      {"outside the alphabet", block("QU*J"), std::nullopt},
      {"white space anywhere", block("QU  \t\n JD   \r\n"), Bytes{0x41, 0x42, 0x43}},
      {"Unicode white space", block("QU\u00a0J\u3000D"), Bytes{0x41, 0x42, 0x43}},
      {"other Unicode", block("QU\u00e9JD"), std::nullopt},
      {"empty body", block(""), Bytes{}},
      {"no end line", "-----BEGIN CERTIFICATE-----\nQUJD\n", std::nullopt},
      {"no begin line", "QUJD\n-----END CERTIFICATE-----\n", std::nullopt},
      {"the first of two blocks", block("QUJD") + block("RUZH"), Bytes{0x41, 0x42, 0x43}},
      {"another label", "-----BEGIN X509 CRL-----\nQUJD\n-----END X509 CRL-----\n" + block("RUZH"),
       Bytes{0x45, 0x46, 0x47}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pem_to_der(c.text, "CERTIFICATE"), c.expected) << c.name;
  }
  EXPECT_EQ(pem_to_der("-----BEGIN EC PRIVATE KEY-----\nQUJD\n-----END EC PRIVATE KEY-----",
                       "PRIVATE KEY"),
            std::nullopt);
}

TEST(Fingerprint, IsHexFirstByteFirstAndCoversTheLabelAndTheBytes) {
  ServerCert cert;
  cert.fingerprint[0] = 0x0A;
  cert.fingerprint[1] = 0xFF;
  EXPECT_TRUE(cert.fingerprint_hex().starts_with("0aff"));
  EXPECT_EQ(cert.fingerprint_hex().size(), 64u);
  EXPECT_EQ(cert.fingerprint_hex().substr(4), std::string(60, '0'));
  EXPECT_NE(fingerprint_of(Bytes{1, 2, 3}), fingerprint_of(Bytes{1, 2, 4}));
}

}  // namespace
}  // namespace orrvik_server
