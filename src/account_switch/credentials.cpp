#include "account_switch/credentials.hpp"

#include "platform/digest.hpp"

namespace kovra::account_switch {

std::string_view vault_error_message(VaultError kind) {
  switch (kind) {
    case VaultError::KeychainRead: return "钥匙串读取失败";
    case VaultError::KeychainWrite: return "钥匙串写入失败";
    case VaultError::MirrorRead: return "镜像文件读取失败";
    case VaultError::MirrorWrite: return "镜像文件写入失败";
    case VaultError::VaultRead: return "账号库读取失败";
    case VaultError::VaultWrite: return "账号库写入失败";
    case VaultError::VaultDelete: return "账号库删除失败";
    case VaultError::BackupRead: return "切换备份读取失败";
    case VaultError::BackupWrite: return "切换备份写入失败";
    case VaultError::BackupClear: return "切换备份清理失败";
    case VaultError::InvalidFormat: return "凭据或标识格式不合法";
    case VaultError::KeychainTimeout: return "钥匙串操作超时";
    case VaultError::Unsupported: return "当前平台暂不支持账号库";
  }
  return "当前平台暂不支持账号库";
}

namespace {
const auto kUnsupported = std::unexpected(VaultError::Unsupported);
}

CredentialRead UnsupportedCredentialStore::keychain_read() { return kUnsupported; }
CredentialWrite UnsupportedCredentialStore::keychain_write(std::string_view) { return kUnsupported; }
CredentialRead UnsupportedCredentialStore::mirror_read() { return kUnsupported; }
CredentialWrite UnsupportedCredentialStore::mirror_write(std::string_view) { return kUnsupported; }
CredentialWrite UnsupportedCredentialStore::vault_write(std::string_view, std::string_view) { return kUnsupported; }
CredentialRead UnsupportedCredentialStore::vault_read(std::string_view) { return kUnsupported; }
CredentialWrite UnsupportedCredentialStore::vault_delete(std::string_view) { return kUnsupported; }
CredentialWrite UnsupportedCredentialStore::backup_write(std::string_view) { return kUnsupported; }
CredentialRead UnsupportedCredentialStore::backup_read() { return kUnsupported; }
CredentialWrite UnsupportedCredentialStore::backup_clear() { return kUnsupported; }

std::string sha256_hex(std::string_view bytes) { return platform::sha256_hex(bytes); }

std::string fingerprint_short(std::string_view bytes) { return sha256_hex(bytes).substr(0, 8); }

}  // namespace kovra::account_switch
