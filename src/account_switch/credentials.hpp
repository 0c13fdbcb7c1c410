// Where the agy login lives, behind one interface: the keychain, the mirror
// file, the saved copy per account and the backup slot of a swap. Credential
// bytes are opaque; they are compared only by their SHA-256 fingerprints and
// never logged, shown or put into a message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::account_switch {

// Why a credential operation failed; each kind has one fixed message.
enum class VaultError : uint8_t {
  KeychainRead = 0,
  KeychainWrite = 1,
  MirrorRead = 2,
  MirrorWrite = 3,
  VaultRead = 4,
  VaultWrite = 5,
  VaultDelete = 6,
  BackupRead = 7,
  BackupWrite = 8,
  BackupClear = 9,
  InvalidFormat = 10,
  KeychainTimeout = 11,
  Unsupported = 12,
};

std::string_view vault_error_message(VaultError kind);

// Absent (nothing stored) is an answer, not a failure.
using CredentialRead = std::expected<std::optional<std::string>, VaultError>;
using CredentialWrite = std::expected<void, VaultError>;

// Usable from any thread; callers serialise themselves with `vaultBusy`.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual CredentialRead keychain_read() = 0;
  virtual CredentialWrite keychain_write(std::string_view bytes) = 0;
  virtual CredentialRead mirror_read() = 0;
  virtual CredentialWrite mirror_write(std::string_view bytes) = 0;
  virtual CredentialWrite vault_write(std::string_view email, std::string_view bytes) = 0;
  virtual CredentialRead vault_read(std::string_view email) = 0;
  virtual CredentialWrite vault_delete(std::string_view email) = 0;
  virtual CredentialWrite backup_write(std::string_view bytes) = 0;
  virtual CredentialRead backup_read() = 0;
  virtual CredentialWrite backup_clear() = 0;
  // Start-up housekeeping when no swap journal exists; 0: nothing to report.
  virtual uint64_t probe() = 0;
};

// The store installed here: every credential operation fails with Unsupported.
class UnsupportedCredentialStore final : public CredentialStore {
 public:
  CredentialRead keychain_read() override;
  CredentialWrite keychain_write(std::string_view) override;
  CredentialRead mirror_read() override;
  CredentialWrite mirror_write(std::string_view) override;
  CredentialWrite vault_write(std::string_view, std::string_view) override;
  CredentialRead vault_read(std::string_view) override;
  CredentialWrite vault_delete(std::string_view) override;
  CredentialWrite backup_write(std::string_view) override;
  CredentialRead backup_read() override;
  CredentialWrite backup_clear() override;
  uint64_t probe() override { return 0; }
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Its first 8 characters: the `fingerprintShort` of a saved account.
std::string fingerprint_short(std::string_view bytes);

}  // namespace kovra::account_switch
