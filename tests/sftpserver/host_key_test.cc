#include "sftpserver/host_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/random.h"
#include "platform/temp_dir.h"

namespace lanternwick::sftpserver {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string publicBase64(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return "";
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

std::string be32String(std::string_view s) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(s.size() >> shift);
  return out.append(s);
}

// What clients are shown for the key in a PKCS#8 file, computed by OpenSSL
// alone: the wire form "ssh-ed25519" + the raw public half, in base64.
std::string openSSLPublicBase64(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) return "not ed25519";
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
  return platform::Base64Std(be32String("ssh-ed25519") + be32String(pub));
}

TEST(HostKeyTest, FirstLoadWritesPKCS8ThenLaterLoadsReuseIt) {
  testing_util::TempDir dir;
  const fs::path path = dir.Path() / "a" / "b" / "ssh_host_ed25519_key";
  auto first = loadOrCreateHostKey(path);
  ASSERT_TRUE(first) << first.error().message;
  const std::string pem = readAll(path);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.Path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.Path() / "a" / "b"), 0700u);
  EXPECT_EQ(ssh_key_type(first->get()), SSH_KEYTYPE_ED25519);
  EXPECT_EQ(ssh_key_is_private(first->get()), 1);
  // libssh carries the public half the file holds (its own PKCS#8 import
  // would lose it and every key exchange would fail).
  EXPECT_EQ(publicBase64(first->get()), openSSLPublicBase64(pem));

  auto second = loadOrCreateHostKey(path);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(publicBase64(second->get()), publicBase64(first->get()));
  EXPECT_EQ(readAll(path), pem);
}

TEST(HostKeyTest, ReadsAnOpenSSHFormatKey) {
  testing_util::TempDir dir;
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw), SSH_OK);
  SshKey made(raw);
  char* text = nullptr;
  ASSERT_EQ(ssh_pki_export_privkey_base64(made.get(), nullptr, nullptr, nullptr, &text), SSH_OK);
  const fs::path path = dir.Path() / "key";
  writeAll(path, text);
  ssh_string_free_char(text);
  auto loaded = loadOrCreateHostKey(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(publicBase64(loaded->get()), publicBase64(made.get()));
}

std::string encryptedPKCS8() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  char pass[] = "secret";
  PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A file that is there but unusable is an error and stays as it was: the
// service never replaces a host key clients may have pinned.
TEST(HostKeyTest, UnusableFileIsAnErrorAndKept) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "not a key\n"},
      {"truncated_pem", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\n-----END PRIVATE KEY-----\n"},
      {"encrypted", encryptedPKCS8()},
      {"public_key_only", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHfFTqRJrHpUVfJ+TpWJvU/s2pBX9EFKWEuD8GoLx2Tf\n"},
  };
  for (const Case& c : cases) {
    testing_util::TempDir dir;
    const fs::path path = dir.Path() / "key";
    writeAll(path, c.content);
    auto r = loadOrCreateHostKey(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(path.string()), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_EQ(readAll(path), c.content) << c.name;
  }
}

TEST(HostKeyTest, UnwritableFolderIsAnError) {
  testing_util::TempDir dir;
  writeAll(dir.Path() / "file", "x");
  auto r = loadOrCreateHostKey(dir.Path() / "file" / "key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno, ENOTDIR) << r.error().message;
}

}  // namespace
}  // namespace lanternwick::sftpserver
