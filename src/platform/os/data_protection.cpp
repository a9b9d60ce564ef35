/*
 * Encrypts strings with AES-256-GCM under a per-user key kept in a private file, and decrypts them
 * again. protect and unprotect fetch the key through load_key on each call, so a DataProtection
 * object holds just the path. Only protect lets load_key create a missing key; the file is then
 * read back instead of reusing the generated bytes, so processes racing to create it settle on one
 * key. The OpenSSL calls depend on their order: cipher, nonce length, key and nonce, then data,
 * with the tag fetched after the final step when encrypting and set before it when decrypting.
 */
#include "platform/os/data_protection.h"

#include "common/hex.h"
#include "common/propagate.h"
#include "platform/os/paths.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

namespace tavolin::platform {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using Key = std::array<unsigned char, kKeyBytes>;

// Closes the descriptor on every return path. A copy would close the same descriptor a second
// time, so it is used as a plain local.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The allocation can fail, so ctx must be compared with nullptr before use; freeing a null context
// does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Reads the key. nullopt: the file does not exist. A file that others could
// have read or replaced is no secret of this user's any more.
std::expected<std::optional<Key>, std::string> read_key(const std::filesystem::path& path) {
  // With O_NOFOLLOW a symbolic link in the key's place fails with an error other than ENOENT, so
  // it is reported and not taken for a missing key.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    return fail("Cannot read the data protection key");
  }
  struct stat st {};
  // The checks look at the open descriptor, not the path, so they hold for the very file that is
  // read below.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("Cannot read the data protection key");
  // Mode 0640 & 077 gives 040 and is refused; 0600 and 0400 give 0 and pass.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail("The data protection key is not private to this user");
  if (st.st_size != static_cast<off_t>(kKeyBytes)) return fail("The data protection key is damaged");
  Key key{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until all 32 are in; end of file
  // before that is a failure.
  while (got < key.size()) {
    ssize_t n = ::read(file.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("Cannot read the data protection key");
    got += static_cast<std::size_t>(n);
  }
  return std::optional<Key>(key);
}

// Writes a fresh key to a temporary file and links it into place, so the key
// file appears whole or not at all, and a second process racing here keeps
// the first one's key.
std::expected<void, std::string> create_key(const std::filesystem::path& path) {
  if (auto dir = ensure_private_dir(path.parent_path()); !dir)
    return fail("Cannot create the data protection key folder");
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail("Cannot make a data protection key");
  // Four random bytes give an eight-digit hex suffix that keeps concurrent creators' temporary
  // files apart; should two still collide, O_EXCL makes the later open fail.
  std::array<unsigned char, 4> tag{};
  if (RAND_bytes(tag.data(), static_cast<int>(tag.size())) != 1)
    return fail("Cannot make a data protection key");
  const std::filesystem::path temp = path.string() + ".new-" + hex_encode(tag);
  bool ok = false;
  {
    Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (file.fd < 0) return fail("Cannot create the data protection key");
    // The umask can strip bits from the mode passed to open, so it is set again. The data is
    // synced before the link below gives it its final name.
    ok = ::fchmod(file.fd, 0600) == 0 &&
         ::write(file.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
         ::fsync(file.fd) == 0;
  }
  OPENSSL_cleanse(key.data(), key.size());
  // link, unlike rename, never replaces an existing file. EEXIST counts as success because
  // load_key then reads the key that is already there.
  const bool linked = ok && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(temp.c_str());
  if (!linked) return fail("Cannot create the data protection key");
  return {};
}

// An unreadable or refused key file is an error even when create is true; only a missing one leads
// to a new key, so existing blobs never lose their key to a replacement.
std::expected<Key, std::string> load_key(const std::filesystem::path& path, bool create) {
  auto key = read_key(path);
  if (!key) return std::unexpected(key.error());
  if (*key) return **key;
  if (!create) return fail("No data protection key for this user");
  if (auto made = create_key(path); !made) return std::unexpected(made.error());
  key = read_key(path);
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail("Cannot read the data protection key");
  return **key;
}

// Wipes the key when the scope ends, on failure returns too. It holds a reference, so it must be
// declared after the key it guards.
struct KeyGuard {
  Key& key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

std::expected<DataProtection, std::string> DataProtection::for_current_user() {
  auto dir = app_config_dir_from_env();
  if (!dir) return std::unexpected(dir.error());
  return DataProtection(*dir / "user-data.key");
}

std::expected<std::string, std::string> DataProtection::protect(std::string_view plain) const {
  auto key = load_key(key_file_, true);
  if (!key) return std::unexpected(key.error());
  KeyGuard guard{*key};
  // EVP takes lengths as int; this bound keeps the whole blob, nonce and tag included, within that
  // range.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - kNonceBytes - kTagBytes)
    return fail("Data too large to protect");

  // For 5 bytes of text the blob has 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to
  // 32. GCM ciphertext is as long as its plaintext.
  std::string blob(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // Each call needs a fresh nonce: repeating one under the same key breaks GCM's secrecy and
  // authentication.
  if (RAND_bytes(out, static_cast<int>(kNonceBytes)) != 1) return fail("Cannot protect data");
  CipherCtx c;
  int len = 0;
  int final_len = 0;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key->data(), out) != 1 ||
      EVP_EncryptUpdate(c.ctx, out + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out + kNonceBytes + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + kNonceBytes + plain.size()) != 1) {
    return fail("Cannot protect data");
  }
  return blob;
}

std::expected<std::string, std::string> DataProtection::unprotect(std::string_view blob) const {
  // The shortest valid blob is 28 bytes, an encrypted empty string; the check also keeps the
  // subtraction for body from wrapping around.
  if (blob.size() < kNonceBytes + kTagBytes || blob.size() > static_cast<std::size_t>(INT32_MAX))
    return fail("Protected data is damaged");
  auto key = load_key(key_file_, false);
  if (!key) return std::unexpected(key.error());
  KeyGuard guard{*key};

  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t body = blob.size() - kNonceBytes - kTagBytes;
  std::string plain(body, '\0');
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(in + kNonceBytes + body, in + blob.size(), tag.begin());
  CipherCtx c;
  int len = 0;
  int final_len = 0;
  unsigned char scratch = 0;  // EVP wants a buffer even when nothing is written
  auto* out = body == 0 ? &scratch : reinterpret_cast<unsigned char*>(plain.data());
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key->data(), in) != 1 ||
      EVP_DecryptUpdate(c.ctx, out, &len, in + kNonceBytes, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + len, &final_len) != 1) {
    // DecryptUpdate writes plaintext before the final step has verified the tag, so on failure
    // those unverified bytes are wiped and not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("Protected data is damaged or belongs to another user");
  }
  return plain;
}

}  // namespace tavolin::platform
