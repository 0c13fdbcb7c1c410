// A credential store kept in plain files of a test folder, so that a swap
// killed half-way leaves what a real keychain would hold. Each operation can
// be made to fail with a chosen kind, and a hook runs before every operation.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "account_switch/credentials.hpp"

namespace kovra::test {

class FakeCredentialStore final : public account_switch::CredentialStore {
 public:
  using VaultError = account_switch::VaultError;
  using CredentialRead = account_switch::CredentialRead;
  using CredentialWrite = account_switch::CredentialWrite;

  explicit FakeCredentialStore(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_ / "vault");
  }

  // Operation names: the member function names ("keychain_read", ...).
  void fail(const std::string& op, VaultError kind) {
    std::lock_guard g(mu_);
    failures_[op] = kind;
  }
  void clear_failures() {
    std::lock_guard g(mu_);
    failures_.clear();
  }
  // Runs before every operation with its name (e.g. to kill the process).
  std::function<void(std::string_view)> before;

  // Direct access for arranging and checking, bypassing failures and hooks.
  std::optional<std::string> peek(const std::string& slot) const { return load(folder_ / slot); }
  void put(const std::string& slot, std::optional<std::string> bytes) const { store(folder_ / slot, bytes); }
  std::optional<std::string> peek_vault(std::string_view email) const { return load(vault_path(email)); }
  void put_vault(std::string_view email, std::optional<std::string> bytes) const { store(vault_path(email), bytes); }
  uint64_t probes() const { return probes_; }

  CredentialRead keychain_read() override { return read("keychain_read", folder_ / "keychain"); }
  CredentialWrite keychain_write(std::string_view b) override { return write("keychain_write", folder_ / "keychain", b); }
  CredentialRead mirror_read() override { return read("mirror_read", folder_ / "mirror"); }
  CredentialWrite mirror_write(std::string_view b) override { return write("mirror_write", folder_ / "mirror", b); }
  CredentialWrite vault_write(std::string_view e, std::string_view b) override { return write("vault_write", vault_path(e), b); }
  CredentialRead vault_read(std::string_view e) override { return read("vault_read", vault_path(e)); }
  CredentialWrite vault_delete(std::string_view e) override { return erase("vault_delete", vault_path(e)); }
  CredentialWrite backup_write(std::string_view b) override { return write("backup_write", folder_ / "backup", b); }
  CredentialRead backup_read() override { return read("backup_read", folder_ / "backup"); }
  CredentialWrite backup_clear() override { return erase("backup_clear", folder_ / "backup"); }
  uint64_t probe() override {
    enter("probe");
    ++probes_;
    return 0;
  }

 private:
  std::optional<VaultError> enter(const std::string& op) {
    if (before) before(op);
    std::lock_guard g(mu_);
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }
  CredentialRead read(const std::string& op, const std::filesystem::path& p) {
    if (auto kind = enter(op)) return std::unexpected(*kind);
    return load(p);
  }
  CredentialWrite write(const std::string& op, const std::filesystem::path& p, std::string_view b) {
    if (auto kind = enter(op)) return std::unexpected(*kind);
    store(p, std::string(b));
    return {};
  }
  CredentialWrite erase(const std::string& op, const std::filesystem::path& p) {
    if (auto kind = enter(op)) return std::unexpected(*kind);
    store(p, std::nullopt);
    return {};
  }

  // One file per account: the e-mail as hexadecimal, so any text is a safe name.
  std::filesystem::path vault_path(std::string_view email) const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "v-";
    for (unsigned char c : email) {
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 0x0f]);
    }
    return folder_ / "vault" / name;
  }
  static std::optional<std::string> load(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Whole files only: written beside and renamed, so a kill never leaves half a value.
  static void store(const std::filesystem::path& p, const std::optional<std::string>& bytes) {
    if (!bytes) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
      return;
    }
    const std::filesystem::path tmp = p.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << *bytes;
    }
    std::filesystem::rename(tmp, p);
  }

  std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::map<std::string, VaultError> failures_;
  uint64_t probes_ = 0;
};

}  // namespace kovra::test
