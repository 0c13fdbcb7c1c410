/*
 * Seals secrets into text with AES-256-GCM and opens them again. protect() and unprotect() both
 * take their key from load_key(), which keeps each key it has read in a process-wide map under a
 * mutex and makes a missing key file for protect() alone. Sealed bytes are laid out as nonce,
 * ciphertext and tag, then base64 encoded behind the prefix, which is also fed to the cipher as
 * associated data. Key files are built under a temporary name and linked into place, so processes
 * that race for the first key end up with the same one.
 */
#include "platform/protect.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/sys_error.hpp"

namespace kovra::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;
using Bytes = std::vector<unsigned char>;

// Wipes the key material it holds when it goes.
struct KeyCopy {
  Key key{};
  ~KeyCopy() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Owns one descriptor and cannot be copied, so it is closed once. close() stores -1 before
// closing, which keeps the destructor from closing a number that may already belong to another
// open file.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close(2) can report a failed write-back.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::string key_error(const fs::path& path, int code) {
  return fmt::format("secret key file {}: {}", path.string(), system_error_text(code));
}

// Creates `path` exclusively with mode 0600 and the key in it, flushed to
// disk. Answers 0 or the errno value.
int write_new_key_file(const fs::path& path, const Key& key) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return errno;
  // The umask can take bits away from the mode given to open(); fchmod() sets exactly 0600.
  bool written = ::fchmod(fd.get(), 0600) == 0;
  std::size_t done = 0;
  while (written && done < key.size()) {
    const ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  written = written && done == key.size() && ::fsync(fd.get()) == 0 && fd.close() == 0;
  if (written) return 0;
  // Taken before unlink(), which may change errno. A zero errno becomes EIO because 0 would tell
  // the caller that the key was written.
  const int code = errno ? errno : EIO;
  ::unlink(path.c_str());
  return code;
}

// Flushes the directory entry, since fsync() on a file does not cover its name. Best effort: a
// failure is not reported. A bare name such as "key" has no parent path, so "." is opened.
void sync_parent(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// A new random key, written under a temporary name and linked into place, so
// that a key file is never seen half written and an existing one (another
// process may have just made it) is never replaced.
Status create_key_file(const fs::path& path) {
  KeyCopy fresh;
  std::uint64_t tag = 0;
  if (RAND_bytes(fresh.key.data(), static_cast<int>(fresh.key.size())) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(&tag), sizeof tag) != 1) {
    return fail("no random bytes for the secret key");
  }
  // Appending to the full path keeps the temporary file in the same directory, as link() cannot
  // cross file systems. For "/a/key", process 42 and tag 0x1f the name is
  // "/a/key.tmp-42-000000000000001f".
  fs::path temp = path;
  temp += fmt::format(".tmp-{}-{:016x}", ::getpid(), tag);
  if (const int code = write_new_key_file(temp, fresh.key)) return fail(key_error(temp, code));
  // Unlike rename(), link() fails with EEXIST when the name is taken, so an existing key survives.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int code = linked == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (code == EPERM || code == EOPNOTSUPP) {
    // A file system without hard links: create the key file in place.
    const int direct = write_new_key_file(path, fresh.key);
    if (direct != 0 && direct != EEXIST) return fail(key_error(path, direct));
  } else if (code != 0 && code != EEXIST) {
    // EEXIST counts as success: another process has made the key, and load_key() then reads that
    // file instead of using the bytes generated here.
    return fail(key_error(path, code));
  }
  sync_parent(path);
  return {};
}

// Reads a key file of exactly kKeySize bytes. ENOENT is returned as the code
// so that the caller can create it.
Result<Key> read_key_file(const fs::path& path, int& missing) {
  missing = 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    const int code = errno;
    // Other errors, such as a denied permission, leave `missing` at 0, so they never lead to a new
    // key being created.
    if (code == ENOENT) missing = code;
    return fail(key_error(path, code));
  }
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the file examined is the file read.
  if (::fstat(fd.get(), &st) != 0) return fail(key_error(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("secret key file {} is not a file", path.string()));
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return fail(fmt::format("secret key file {} has {} bytes, not {}", path.string(), st.st_size, kKeySize));
  }
  KeyCopy loaded;
  std::size_t done = 0;
  while (done < kKeySize) {
    const ssize_t n = ::read(fd.get(), loaded.key.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(key_error(path, errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The file can shrink between fstat() and the reads.
  if (done != kKeySize) return fail(fmt::format("secret key file {} is short", path.string()));
  return loaded.key;
}

// Keys by key file path, loaded once per process.
Result<Key> load_key(const fs::path& path, bool create) {
  static std::mutex mutex;
  static std::map<std::string, KeyCopy> cache;
  // Held through reading and creating, so threads of one process cannot race to make the key. A
  // failure is not cached and the next call tries again; a cached key stays in use even if its
  // file changes later.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(path.native()); it != cache.end()) return it->second.key;

  int missing = 0;
  auto key = read_key_file(path, missing);
  if (!key && missing && create) {
    KOVRA_TRY(create_key_file(path));
    key = read_key_file(path, missing);
  }
  if (!key) return key;
  cache[path.native()].key = *key;
  return key;
}

std::string base64_encode(const Bytes& bytes) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock() appends. 28 bytes need 4 * 10 + 1 = 41, cut to 40 below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict: padded, standard alphabet, no white space (EVP_DecodeBlock alone
// skips white space and keeps the padding's zero bytes).
Result<Bytes> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) {
    return fail("protected value is not valid base64");
  }
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  // Only the final one or two '=' are exempt, so padding anywhere earlier is rejected.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_base64_char(text[i])) return fail("protected value is not valid base64");
  }
  Bytes out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
    return fail("protected value is not valid base64");
  }
  // EVP_DecodeBlock() counts padding as data: "QQ==" yields three bytes, of which one is kept.
  out.resize(out.size() - padding);
  return out;
}

const unsigned char* aad() {
  return reinterpret_cast<const unsigned char*>(kProtectedPrefix.data());
}

}  // namespace

bool is_protected(std::string_view text) {
  return text.starts_with(kProtectedPrefix);
}

Result<std::string> protect(const fs::path& key_file, std::string_view plain) {
  // Keeps the int casts below in range, including the base64 length, which is a third larger than
  // the sealed bytes.
  if (plain.size() > INT_MAX / 2) return fail("secret is too long to protect");
  KeyCopy key;
  key.key = KOVRA_TRY(load_key(key_file, true));

  // A 5-byte secret takes 12 + 5 + 16 = 33 bytes, or 44 base64 characters after the prefix.
  Bytes sealed(kNonceSize + plain.size() + kTagSize);
  unsigned char* nonce = sealed.data();
  unsigned char* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail("no random bytes for the nonce");

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The order matters: the nonce length is set before the nonce is given, the associated data
  // (null output) goes in before the text, and the tag exists only after the final step.
  const bool sealed_ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad(), static_cast<int>(kProtectedPrefix.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) == 1 && static_cast<std::size_t>(len + tail) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
  if (!sealed_ok) return fail("secret could not be encrypted");
  return std::string(kProtectedPrefix) + base64_encode(sealed);
}

Result<std::string> unprotect(const fs::path& key_file, std::string_view text) {
  if (!is_protected(text)) return fail("value is not in the protected form");
  const Bytes sealed = KOVRA_TRY(base64_decode(text.substr(kProtectedPrefix.size())));
  // Exactly 28 bytes is valid and means an empty secret. The check also keeps the body_size
  // subtraction from wrapping.
  if (sealed.size() < kNonceSize + kTagSize) return fail("protected value is too short");
  KeyCopy key;
  // No key is created here, since a new random one could not open an existing value.
  key.key = KOVRA_TRY(load_key(key_file, false));

  const unsigned char* nonce = sealed.data();
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t body_size = sealed.size() - kNonceSize - kTagSize;
  // The tag is an input here; OpenSSL's interface takes it non-const.
  Bytes tag(body + body_size, body + body_size + kTagSize);
  std::string plain(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // DecryptUpdate writes text before anything is verified; DecryptFinal checks the tag, which must
  // be set before it.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad(), static_cast<int>(kProtectedPrefix.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1 && static_cast<std::size_t>(len + tail) == body_size;
  if (!opened) {
    // The buffer may already hold decrypted but unverified text.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("protected value does not authenticate under this key");
  }
  return plain;
}

}  // namespace kovra::platform
