// A loopback HTTPS server for the update tests and benchmarks: a throwaway certificate
// authority for 127.0.0.1 made through GnuTLS, and python3's http.server under ssl
// (tests/fixtures/update/https_server.py) serving a folder. Only 127.0.0.1 is used.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that the child
// inherits the test's environment.
extern char** environ;

namespace orrvik_test {

/// Writes a self-signed certificate for the address 127.0.0.1 (also a certificate
/// authority, so it can be handed to a client as its trust store) and its key, as PEM.
inline void write_loopback_certificate(const std::filesystem::path& cert_file,
                                       const std::filesystem::path& key_file) {
  // GnuTLS reports failure as a negative code, so zero and positive results pass; `what` names the
  // failed step in the exception.
  const auto check = [](int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
  };
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  check(gnutls_x509_privkey_init(&key), "key");
  // The bits argument carries a curve here: the macro marks the value so that GnuTLS does not read
  // it as a key length.
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key");
  check(gnutls_x509_crt_init(&crt), "certificate");
  // The address, constraints and key usage set below are extensions, which X.509 allows only from
  // version 3 on.
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_key(crt, key), "public key");
  const unsigned char serial[] = {0x01, 0x23, 0x45, 0x67};
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  const std::time_t now = std::time(nullptr);
  // Validity runs from 3600 seconds before now to 86400 after it, 25 hours in all, so a clock up
  // to an hour behind still accepts the certificate.
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "validity");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "validity");
  const std::string name = "orrvik update test";
  check(
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(), name.size()),
      "subject");
  const unsigned char loopback[] = {127, 0, 0, 1};
  // A client that connects by IP address matches it against an address entry, which holds the four
  // raw bytes and not the dotted text.
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, sizeof loopback,
                                             GNUTLS_FSAN_SET),
        "address");
  // The 1 marks a certificate authority, and -1 leaves out the path length limit.
  check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "constraints");
  // Signing certificates is the authority's use of the key; digital signature is the server's use
  // in the TLS handshake.
  check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN),
        "key usage");
  // Passing `crt` as its own issuer makes it self-signed. The signature covers the fields set
  // above, so it has to come after them.
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "signature");
  gnutls_datum_t cert_pem{}, key_pem{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem), "export");
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                          &key_pem),
        "export");
  // The temporary stream closes at the end of the statement, so the bytes are handed over before
  // the buffer is freed and before a server is started on the file.
  std::ofstream(cert_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(cert_pem.data), cert_pem.size);
  std::ofstream(key_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(key_pem.data), key_pem.size);
  // The export calls allocate these buffers, and the caller has to release them with GnuTLS's own
  // free.
  gnutls_free(cert_pem.data);
  gnutls_free(key_pem.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
}

/// The server process over `folder` (created when missing), stopped when dropped.
class HttpsFixture {
 public:
  explicit HttpsFixture(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    ca_file_ = folder_ / "ca.pem";
    const auto key_file = folder_ / "key.pem";
    write_loopback_certificate(ca_file_, key_file);
    const auto port_file = folder_ / "port";
    // The wait below takes the file's presence as the sign that the server is up, so one left by
    // an earlier run would end it at once with an old port.
    std::filesystem::remove(port_file);
    const std::string script = std::string(ORRVIK_FIXTURES) + "/update/https_server.py";
    std::vector<std::string> args = {"python3",         script,           ca_file_.string(),
                                     key_file.string(), folder_.string(), port_file.string()};
    // These pointers lead into the strings of `args`, which must stay alive and unchanged until
    // the spawn; the closing null ends the list.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Failure comes back as a nonzero return value, not through errno. The name is looked up on
    // PATH.
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("could not start python3");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 10 ms, for 20 seconds at most.
    while (!std::filesystem::exists(port_file)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no server");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream(port_file) >> port_;
  }
  ~HttpsFixture() {
    // A pid of -1 would make kill signal every process it may reach, so only a real child gets
    // past this test.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Waiting reaps the killed child, which would otherwise stay a zombie until the test process
      // ends.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  HttpsFixture(const HttpsFixture&) = delete;
  HttpsFixture& operator=(const HttpsFixture&) = delete;

  /// "https://127.0.0.1:{port}/{how}/{name}" (see the script for the ways to serve).
  std::string url(std::string_view how, std::string_view name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(how) + "/" +
           std::string(name);
  }
  /// Writes a file the server serves as `name`.
  void put(const std::string& name, std::string_view bytes) const {
    const auto path = folder_ / name;
    // `name` may hold folders, as in "x/manifest.json", and opening a stream does not create them.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  /// How many requests asked for exactly `path` ("/files/x/manifest.json").
  int requests(std::string_view path) const {
    // A log that does not exist yet fails the first read, so the answer is 0.
    std::ifstream log(folder_ / "requests.log");
    int count = 0;
    // The comparison adds 1 for a line equal to the whole path, so a longer path with the same
    // beginning does not count.
    for (std::string line; std::getline(log, line);) count += line == path;
    return count;
  }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  int port() const { return port_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orrvik_test
