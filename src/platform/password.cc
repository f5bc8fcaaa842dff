#include "platform/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <memory>

#include "platform/random.h"

namespace lanternwick::platform {

namespace {

constexpr std::size_t kMaxPassword = 72;   // bcrypt's key is at most 72 bytes
constexpr std::size_t kHashLength = 60;    // "$2a$10$" + 22 salt + 31 hash characters
constexpr std::size_t kSaltBytes = 16;

// struct crypt_data is about 32 KiB: keep it off the stack, zeroed before its
// first use as crypt_r requires, and wiped afterwards (it held the password).
struct CryptData {
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ~CryptData() { OPENSSL_cleanse(data.get(), sizeof *data); }
};

// A copy of the password with its terminating NUL, wiped when done.
struct Secret {
  std::string text;
  explicit Secret(std::string_view p) : text(p) {}
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool isBcryptChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$2" + a, b, x or y + "$" + two cost digits + "$" + 53 characters.
bool looksLikeBcrypt(std::string_view h) {
  if (h.size() != kHashLength) return false;
  if (h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'x' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  for (std::size_t i = 7; i < h.size(); ++i) {
    if (!isBcryptChar(h[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kMaxPassword) return Fail("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) {
    return Fail("bcrypt: password contains a NUL byte");
  }
  auto salt = RandomBytes(kSaltBytes);
  if (!salt) return std::move(salt).error();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), salt->data(),
                         static_cast<int>(salt->size()), setting, sizeof setting) == nullptr) {
    return FailErrno(errno, "bcrypt", "gensalt");
  }
  OPENSSL_cleanse(salt->data(), salt->size());
  const Secret secret(password);
  CryptData cd;
  errno = 0;
  const char* out = ::crypt_r(secret.text.c_str(), setting, cd.data.get());
  // libxcrypt answers a failure with NULL or with a "*" token, never a hash.
  if (out == nullptr || out[0] != '$') return FailErrno(errno ? errno : EINVAL, "bcrypt", "crypt");
  std::string hash(out);
  if (hash.size() != kHashLength) return Fail("bcrypt: unexpected hash length");
  return hash;
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  if (!looksLikeBcrypt(hash)) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  // bcrypt reads only the first 72 bytes; cutting here gives the same answer
  // and keeps long input under libxcrypt's own passphrase limit.
  const Secret secret(password.substr(0, kMaxPassword));
  const std::string setting(hash);
  CryptData cd;
  const char* out = ::crypt_r(secret.text.c_str(), setting.c_str(), cd.data.get());
  if (out == nullptr) return false;
  const std::string_view got(out);
  if (got.size() != hash.size()) return false;
  return CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

}  // namespace lanternwick::platform
