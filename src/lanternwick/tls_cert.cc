#include "lanternwick/tls_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "lanternwick/step_error.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/random.h"

namespace lanternwick::app {
namespace {

using platform::Result;

using platform::FreeWith;
using PKey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, FreeWith<X509_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using BigNum = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;

constexpr std::size_t kSerialBytes = 16;  // serials below 2^128
constexpr std::int64_t kBackdateSec = 3600;

// "generate TLS certificate: <step>: <OpenSSL's reason>", clearing the queue
// so a later failure does not report this one.
platform::Error sslFail(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string msg = "generate TLS certificate: ";
  msg += step;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  return platform::Fail(std::move(msg));
}

// The same month, day and time of day two years on, in UTC. timegm carries
// 29 February over to 1 March when the target year has no such day.
std::int64_t twoYearsLater(std::int64_t sec) {
  const std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += 2;
  return static_cast<std::int64_t>(timegm(&tm));
}

// What was written to a memory BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Result<TLSPair> GenerateTLSPair(std::int64_t nowSec) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return sslFail("key");

  auto serialBytes = platform::RandomBytes(kSerialBytes);
  if (!serialBytes) {
    return platform::Fail("generate TLS certificate: serial: " + serialBytes.error().message);
  }
  BigNum serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes->data()),
                          static_cast<int>(serialBytes->size()), nullptr));
  if (!serial) return sslFail("serial");

  Cert cert(X509_new());
  if (!cert) return sslFail("certificate");
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr) {
    return sslFail("serial");
  }
  const auto notBefore = static_cast<std::time_t>(nowSec - kBackdateSec);
  const auto notAfter = static_cast<std::time_t>(twoYearsLater(nowSec));
  if (ASN1_TIME_set(X509_getm_notBefore(x), notBefore) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), notAfter) == nullptr) {
    return sslFail("validity");
  }

  // Self-signed: the issuer is the subject, the common name alone.
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCertCommonName), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, key.get()) != 1) {
    return sslFail("name");
  }

  // A server certificate, not a CA: no basic constraints at all.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const struct { int nid; const char* value; } exts[] = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
  };
  for (const auto& e : exts) {
    Extension ext(X509V3_EXT_nconf_nid(nullptr, &ctx, e.nid, e.value));
    if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return sslFail("extensions");
  }

  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return sslFail("sign");

  Bio certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), x) != 1) return sslFail("encode certificate");
  // PKCS#8 ("PRIVATE KEY"), unencrypted.
  Bio keyBio(BIO_new(BIO_s_mem()));
  if (!keyBio || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr) != 1) {
    return sslFail("encode key");
  }
  return TLSPair{bioText(certBio.get()), bioText(keyBio.get())};
}

Result<> ensureTLSCertificate(const std::filesystem::path& certPath,
                              const std::filesystem::path& keyPath) {
  // An existing pair is never examined: a broken one shows when a web
  // service loads it.
  if (platform::StatPath(certPath) && platform::StatPath(keyPath)) return {};

  auto pair = GenerateTLSPair(platform::Now().sec);
  if (!pair) return pair.error();

  // Only the certificate's folder is created; the key's must exist.
  if (const auto dir = certPath.parent_path(); !dir.empty()) {
    if (auto r = platform::MakeDirs(dir, 0700); !r) {
      return StepError("create certificate folder", dir, r.error());
    }
  }
  if (auto r = platform::WriteFile(certPath, pair->certPem, 0644); !r) {
    return StepError("write TLS certificate", certPath, r.error());
  }
  if (auto r = platform::WriteFile(keyPath, pair->keyPem, 0600); !r) {
    return StepError("write TLS key", keyPath, r.error());
  }
  return {};
}

}  // namespace lanternwick::app
