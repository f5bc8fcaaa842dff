/*
 * Checks GenerateTLSPair against fixed clock readings. The test reads the PEM certificate and key
 * back with OpenSSL, then checks the validity bounds, that the key matches and self-signs the
 * certificate, and the range of the serial. utc and asSeconds turn both the expected values and
 * the certificate's times into Unix seconds so they compare as integers.
 */
#include "lanternwick/tls_cert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace lanternwick::app {
namespace {

// timegm reads the fields as UTC, whatever the local zone. tm_year counts from 1900 and tm_mon
// from 0, so utc(2025, 6, ...) sets 125 and 5.
std::int64_t utc(int y, int mon, int d, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return timegm(&tm);
}

std::int64_t asSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  // ASN1_TIME_to_tm returns 1 on success; on failure tm stays zeroed and the comparison that
  // follows fails too.
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

// Validity is computed from the clock reading we pass in: an hour back, and
// the same calendar day and time two years on, 29 February becoming 1 March.
TEST(GenerateTLSPairTest, ValidityAndKey) {
  // The last case puts notAfter in 2051, past the two-digit-year UTCTime range of X.509, so that
  // time must read back from the longer form.
  struct {
    const char* name;
    std::int64_t now, notBefore, notAfter;
  } cases[] = {
      {"ordinary", utc(2025, 6, 15, 0, 30, 5), utc(2025, 6, 14, 23, 30, 5),
       utc(2027, 6, 15, 0, 30, 5)},
      {"leap_day", utc(2024, 2, 29, 12, 0, 0), utc(2024, 2, 29, 11, 0, 0),
       utc(2026, 3, 1, 12, 0, 0)},
      {"past_2049_needs_generalized_time", utc(2049, 12, 31, 23, 59, 59),
       utc(2049, 12, 31, 22, 59, 59), utc(2051, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    auto pair = GenerateTLSPair(c.now);
    // pair holds either the two PEM strings or an error whose message is printed.
    ASSERT_TRUE(pair) << c.name << ": " << pair.error().message;

    // The unique_ptr deleters free the BIO and certificate even when an ASSERT returns early.
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(pair->certPem.data(), static_cast<int>(pair->certPem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(cert) << c.name;
    EXPECT_EQ(asSeconds(X509_get0_notBefore(cert.get())), c.notBefore) << c.name;
    EXPECT_EQ(asSeconds(X509_get0_notAfter(cert.get())), c.notAfter) << c.name;

    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(pair->keyPem.data(), static_cast<int>(pair->keyPem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_TRUE(key) << c.name;
    // check_private_key ties the key to the certificate's public key; verify with that same key
    // proves the certificate signed itself.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << c.name;
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1) << c.name;  // self-signed

    // The serial is a non-negative integer below 2^128.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), BN_free);
    ASSERT_TRUE(serial) << c.name;
    EXPECT_FALSE(BN_is_negative(serial.get())) << c.name;
    // At most 128 significant bits means the value is below 2^128.
    EXPECT_LE(BN_num_bits(serial.get()), 128) << c.name;
  }
}

}  // namespace
}  // namespace lanternwick::app
