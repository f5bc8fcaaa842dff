/*
 * Loads the SSH host key from its file or, when there is none, generates an Ed25519 key, writes it
 * as unencrypted PEM and imports it into libssh. Ed25519 keys read by OpenSSL are rebuilt into an
 * OpenSSH container for libssh, and other forms go to libssh as written. Private key bytes live in
 * SecretString buffers, which are cleansed when they go.
 */
#include "sftpserver/host_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/files.h"
#include "platform/random.h"

namespace lanternwick::sftpserver {

namespace {

using platform::Fail;

using Pkey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO_free>>;

// A string wiped when it goes: it holds private key bytes.
struct SecretString {
  std::string s;
  ~SecretString() { OPENSSL_cleanse(s.data(), s.size()); }
};

// Appends v big-endian, as SSH's wire format has it: 11 becomes the bytes 00 00 00 0B.
void putU32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// An SSH string is a four-byte length followed by the bytes, so "none" becomes 00 00 00 04 and
// then the four letters.
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

// A file holding a passphrase-protected key must fail, never prompt.
int noPassphrase(char*, int, int, void*) { return -1; }

std::string pemText(const char* label, std::string_view der) {
  SecretString b64{platform::Base64Std(der)};
  std::string out = std::string("-----BEGIN ") + label + "-----\n";
  // Base64 lines hold 70 characters, and append clamps at the end, so 100 characters give lines of
  // 70 and 30.
  for (std::size_t i = 0; i < b64.s.size(); i += 70) out.append(b64.s, i, 70).append("\n");
  out += std::string("-----END ") + label + "-----\n";
  return out;
}

// Refuses to supply a passphrase: without a callback libssh would let
// OpenSSL ask for one on the terminal and start-up would hang there.
int noSshPassphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

Result<SshKey> importOpenSSH(std::string_view pem, const std::filesystem::path& path) {
  // Copied because libssh takes a NUL-terminated C string, which a string_view does not promise.
  const std::string text(pem);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, noSshPassphrase, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return Fail("parse host key " + path.string() + ": not an unencrypted private key");
  }
  SshKey owned(key);
  // Refuses a key that imported without its private half.
  if (ssh_key_is_private(owned.get()) != 1) {
    return Fail("parse host key " + path.string() + ": not a private key");
  }
  return owned;
}

// An Ed25519 key read by OpenSSL, handed to libssh in the container form.
Result<SshKey> importEd25519(EVP_PKEY* pkey, const std::filesystem::path& path) {
  SecretString seed{std::string(32, '\0')};
  std::string pub(32, '\0');
  std::size_t seedLen = seed.s.size(), pubLen = pub.size();
  // Ed25519 raw private and public keys are both 32 bytes; the length checks refuse any other
  // size.
  if (EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(seed.s.data()), &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &pubLen) != 1 ||
      seedLen != 32 || pubLen != 32) {
    // Drops OpenSSL's queued errors so they do not show up in a later, unrelated OpenSSL call on
    // this thread.
    ERR_clear_error();
    return Fail("parse host key " + path.string() + ": cannot read the Ed25519 key");
  }
  // Four random bytes become the check word, which the container holds twice.
  auto check = platform::RandomBytes(4);
  if (!check) return check.error();
  SecretString container{openSSHEd25519Container(seed.s, pub, *check)};
  return importOpenSSH(container.s, path);
}

Result<SshKey> parseHostKey(std::string_view text, const std::filesystem::path& path) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Fail("parse host key " + path.string() + ": out of memory");
  // Any failure, an encrypted key included, leaves pkey null, and the text then goes to libssh as
  // it is.
  Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  if (pkey && EVP_PKEY_get_base_id(pkey.get()) == EVP_PKEY_ED25519) {
    return importEd25519(pkey.get(), path);
  }
  // Other forms (an OpenSSH-format key, RSA or ECDSA PEM) libssh reads itself.
  return importOpenSSH(text, path);
}

Result<SshKey> createHostKey(const std::filesystem::path& path) {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) {
    ERR_clear_error();
    return Fail("generate host key: key generation failed");
  }
  // The PEM is encoded into a secure-memory BIO with no cipher, so the file is unencrypted.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Fail("generate host key: cannot encode the key");
  }
  char* data = nullptr;
  // data points into the BIO's buffer and stays valid only while bio lives, so it is copied at
  // once.
  const long len = BIO_get_mem_data(bio.get(), &data);
  SecretString pem{std::string(data, static_cast<std::size_t>(len))};
  // A bare file name has no parent and needs no folder.
  if (path.has_parent_path()) {
    if (auto r = platform::MakeDirs(path.parent_path(), 0700); !r) return r.error();
  }
  if (auto r = platform::WriteFile(path, pem.s, 0600); !r) return r.error();
  // The key is imported from memory, not by reading back the file just written.
  return importEd25519(pkey.get(), path);
}

}  // namespace

std::string openSSHEd25519Container(std::string_view seed, std::string_view pub,
                                    std::string_view checkInt) {
  constexpr std::string_view kType = "ssh-ed25519";
  std::string pubBlob;
  putString(pubBlob, kType);
  putString(pubBlob, pub);

  SecretString priv;
  priv.s.append(checkInt).append(checkInt);  // equal check words: "not encrypted"
  putString(priv.s, kType);
  putString(priv.s, pub);
  SecretString both{std::string(seed) + std::string(pub)};  // OpenSSH keeps seed || public
  putString(priv.s, both.s);
  putString(priv.s, "");  // comment
  // Pads with bytes 1, 2, 3 and upward until the length is a multiple of 8. With a 4-byte check
  // word the section is 8+15+36+68+4 = 131 bytes, so pad bytes 1 to 5 bring it to 136.
  for (char pad = 1; priv.s.size() % 8 != 0; ++pad) priv.s += pad;

  SecretString blob;
  blob.s.append("openssh-key-v1", 15);  // the magic includes its NUL
  putString(blob.s, "none");            // cipher
  putString(blob.s, "none");            // kdf
  putString(blob.s, "");                // kdf options
  putU32(blob.s, 1);
  putString(blob.s, pubBlob);
  putString(blob.s, priv.s);
  return pemText("OPENSSH PRIVATE KEY", blob.s);
}

Result<SshKey> loadOrCreateHostKey(const std::filesystem::path& path) {
  auto text = platform::ReadFile(path);
  if (text) {
    // The file text is wiped once parsed.
    SecretString owned{*std::move(text)};
    return parseHostKey(owned.s, path);
  }
  // Only a missing file leads to a new key; any other read error is returned, so an unreadable
  // file that exists is left as it is.
  if (text.error().sysErrno != ENOENT) return text.error();
  return createHostKey(path);
}

}  // namespace lanternwick::sftpserver
