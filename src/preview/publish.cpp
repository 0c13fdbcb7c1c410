/*
 * Publishes a local folder to a remote one with ssh scripts and rsync, and removes it again.
 * plan_publish reads the remote marker, hashes the local files, makes a dry run and condenses it
 * all into a token. prototype_deploy plans again under a remote lock, goes on only if the token is
 * unchanged, and brackets the copy with a temporary and a final marker. It returns a receipt, from
 * which prototype_revoke recomputes the final marker before it deletes. Every remote change is
 * made between the lock and unlock scripts.
 */
#include "preview/publish.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "platform/digest.hpp"
#include "platform/run.hpp"

namespace kovra::sketch {

namespace fs = std::filesystem;

namespace {

// Used by both digest_dir and run_rsync, so the digest covers the same names that rsync sends. The
// names apply at every depth, and must stay free of rsync wildcards to mean the same in both.
constexpr std::array<std::string_view, 13> kExcluded{
    "node_modules", "private", "_private", "隐私", "隐私目录", "原始资料", "敏感资料", "敏感",
    "secrets", "__private__", "Thumbs.db", "design-dump.json", "design-dump-selected.json"};

constexpr std::string_view kNotMine = "目标目录归属未知或属于其他项目，已拒绝发布";
constexpr std::string_view kUnlockFailed = "远端发布锁释放失败，请检查发布状态及锁目录";

// Accepts either case, but markers are compared as exact text elsewhere.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Owners, tokens, digests and marker halves are hashes of compact JSON. A change to that text form
// would make the markers already on servers stop matching.
std::string sha_of_json(const json::Json& value) { return platform::sha256_hex(compact(value)); }

std::string read_error(const std::error_code& ec) { return fmt::format("读取发布目录失败: {}", ec.message()); }

// Prints "absent", "unknown" or the marker, with no newline, because the callers compare the
// output as it stands. A marker is 129 bytes: 64 hex digits, a dot and 64 more. A link in place of
// the folder is a failure, not a state.
constexpr std::string_view kStateScript =
    "[ ! -L \"$d\" ] || exit 1\n"
    "if [ ! -e \"$d\" ]; then printf absent\n"
    "elif [ -d \"$d\" ] && [ -f \"$m\" ] && [ ! -L \"$m\" ] && [ \"$(wc -c < \"$m\")\" -eq 129 ]; then cat \"$m\"\n"
    "else printf unknown; fi\n";
// mkdir either creates the folder or fails because it exists, in one step, so only one of two
// competing publishers gets the lock.
constexpr std::string_view kLockScript = "mkdir \"$lock\"\n";
// rmdir needs an empty folder; write_marker's mv has by then taken its "next" file out.
constexpr std::string_view kUnlockScript = "rmdir \"$lock\"\n";
// Without -p, mkdir fails if the folder has appeared since the state was read.
constexpr std::string_view kNewFolder = "mkdir \"$d\"\n";

// Repeats the ownership test in the same script as the change that follows it, so the change is
// not reached when the marker differs. Markers hold only hex digits and a dot, so they fit inside
// single quotes.
std::string existing_folder(std::string_view marker) {
  return fmt::format(
      "[ -d \"$d\" ] && [ ! -L \"$d\" ] && [ -f \"$m\" ] && [ ! -L \"$m\" ] && [ \"$(wc -c < \"$m\")\" -eq 129 ] && "
      "[ \"$(cat \"$m\")\" = '{}' ] || exit 1\n",
      marker);
}

// The marker is written in full inside the lock folder and then moved into place; within one
// filesystem that is a rename, so a reader sees the old marker or the new one, never a partial
// one.
std::string write_marker(std::string_view precondition, std::string_view marker) {
  return fmt::format("{}printf '%s' '{}' > \"$lock/next\"\nmv -f \"$lock/next\" \"$m\"\n", precondition, marker);
}

// For messages only; it must spell the same folder as the lock variable in remote_script.
std::string lock_name(const PublishTarget& t) { return fmt::format("{}/.kovra-lock-{}", t.server.remoteRoot, t.slug); }

// A marker that no receipt matches.
std::string temporary_marker(const std::string& owner) {
  const std::string hex = core::random_uuid_hex();
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return owner + "." + platform::sha256_hex(bytes);
}

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(core::trim_unicode_space(core::utf8_lossy(bytes)));
}

}  // namespace

// The canonical path matters beyond this check: it is hashed into the owner, so the same slug
// published from another local folder is refused as belonging to another project.
Result<std::string> check_local_dir(std::string_view local_dir) {
  std::error_code ec;
  const fs::path dir = fs::canonical(fs::path(std::string(core::trim_unicode_space(local_dir))), ec);
  if (ec || core::trim_unicode_space(local_dir).empty()) return fail("待发布的本地静态目录不存在");
  constexpr std::string_view kNoIndex = "请选择包含 index.html 的静态产物目录";
  if (!fs::is_directory(dir, ec)) return fail(std::string(kNoIndex));
  const auto index = fs::status(dir / "index.html", ec);
  if (ec || !fs::exists(index) || fs::is_directory(index)) return fail(std::string(kNoIndex));
  if (!core::is_valid_utf8(dir.string())) return fail("发布路径需使用 UTF-8");
  return dir.string();
}

// Each entry becomes name: [is folder, hash], and a folder's hash is the digest of its own
// entries, so a change at any depth reaches the top. The map sorts names, which makes the result
// independent of listing order.
Result<std::string> digest_dir(const fs::path& dir) {
  std::map<std::string, std::pair<bool, std::string>> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return fail(read_error(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(read_error(ec));
    const std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name)) return fail("发布路径需使用 UTF-8");
    // Dot names are skipped here just as rsync's "--exclude=.*" skips them.
    if (name.starts_with('.') || std::find(kExcluded.begin(), kExcluded.end(), name) != kExcluded.end()) continue;
    // symlink_status does not follow links, so a link is seen as one and refused instead of
    // pulling in content from elsewhere.
    const auto st = it->symlink_status(ec);
    if (ec) return fail(read_error(ec));
    if (fs::is_symlink(st)) return fail("发布目录不能包含符号链接或特殊文件");
    if (fs::is_directory(st)) {
      entries[name] = {true, KOVRA_TRY(digest_dir(it->path()))};
    } else {
      auto sum = platform::sha256_file_hex(it->path());
      if (!sum) return fail(fmt::format("读取发布目录失败: {}", sum.error()));
      entries[name] = {false, *sum};
    }
  }
  // A failed increment can leave the iterator at the end, which stops the loop before the check
  // inside it runs.
  if (ec) return fail(read_error(ec));
  json::Json obj = json::Json::object();
  for (const auto& [name, e] : entries) obj[name] = json::Json::array({e.first, e.second});
  return sha_of_json(obj);
}

// A file line has two characters for direction and type, then nine for attributes. "<f+++++++++
// a.js" is a new file and not counted, "<fcsT...... index.html" is an overwrite, and "*deleting
// old.js" a removal. Folders and other lines are ignored.
std::pair<uint64_t, uint64_t> count_changes(std::string_view output) {
  uint64_t remove = 0, overwrite = 0;
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("deleting ") || line.starts_with("*deleting ")) {
      ++remove;
    } else if (line.starts_with("<f") || line.starts_with(">f")) {
      if (line.size() < 11 || line.substr(2, 9) != "+++++++++") ++overwrite;
    }
  }
  return {remove, overwrite};
}

// "set -e" ends the script at the first failing command. Comparing pwd -P with the root refuses a
// root reached through a link. For slug "demo", m is "demo/.kovra-prototype" and lock
// ".kovra-lock-demo", both relative to the root. The single quotes rely on check_remote_root and
// check_slug having refused quote characters.
std::string remote_script(const PublishTarget& t, std::string_view script) {
  return fmt::format(
      "set -e\ncd -P '{0}'\n[ \"$(pwd -P)\" = '{0}' ] || exit 1\nd='{1}'\nm=\"$d/.kovra-prototype\"\n"
      "lock=\".kovra-lock-$d\"\n{2}",
      t.server.remoteRoot, t.slug, script);
}

std::string rsync_remote_shell(const PrototypeServerTarget& server) {
  std::string cmd = "ssh";
  for (const auto& opt : ssh_options(server)) {
    cmd += " '";
    for (char c : opt) {
      // Inside single quotes rsync reads a doubled quote as one, so the path it's is written
      // 'it''s'.
      if (c == '\'') cmd += '\'';
      cmd += c;
    }
    cmd += '\'';
  }
  return cmd;
}

// Any non-zero exit, from ssh itself or from the script, is a failure carrying the remote error
// text. Output is returned untrimmed.
Result<std::string> run_remote(const PublishTarget& t, std::string_view script) {
  platform::RunOptions o;
  o.program = "ssh";
  o.args = ssh_options(t.server);
  o.args.push_back(t.server.sshHost);
  o.args.push_back(remote_script(t, script));
  o.stdin_data = std::string();
  auto out = platform::run_detailed(o);
  if (!out) return fail(fmt::format("启动 ssh 失败: {}", out.error().message));
  if (out->exit_code != 0)
    return fail(fmt::format("远端操作失败，请检查连接、根目录、发布锁及目录归属: {}", trimmed_lossy(out->stderr)));
  if (!core::is_valid_utf8(out->stdout)) return fail("远端响应无效");
  return std::move(out->stdout);
}

// A dry run differs from the real one by a single flag, so its output describes what the deploy
// would do.
Result<std::string> run_rsync(const PublishTarget& t, const std::string& local_dir, bool dry_run) {
  platform::RunOptions o;
  o.program = "rsync";
  // Keeps rsync's messages untranslated, as count_changes looks for the word "deleting".
  o.env_set["LC_ALL"] = "C";
  // -c compares checksums, so a mere difference in file times sends nothing. Excluded names are
  // also spared by --delete, which keeps the remote ".kovra-prototype" marker in place.
  o.args = {"-rcz", "--delete", "--itemize-changes", "--exclude=.*", "-e", rsync_remote_shell(t.server)};
  for (auto name : kExcluded) o.args.push_back(fmt::format("--exclude={}", name));
  if (dry_run) o.args.emplace_back("--dry-run");
  o.args.emplace_back("--");
  // The trailing slash makes rsync copy the folder's contents, not the folder itself.
  o.args.push_back(local_dir + "/");
  o.args.push_back(fmt::format("{}:{}/", t.server.sshHost, t.remote_dir));
  auto out = platform::run_detailed(o);
  if (!out) return fail(fmt::format("启动 rsync 失败: {}", out.error().message));
  if (out->exit_code != 0) return fail(fmt::format("rsync 失败: {}", trimmed_lossy(out->stderr)));
  if (!core::is_valid_utf8(out->stdout)) return fail("rsync 输出无效");
  return std::move(out->stdout);
}

Result<PublishPlan> plan_publish(const PublishTarget& t, const std::string& local_dir) {
  PublishPlan plan;
  plan.reply.target = fmt::format("{}:{}:{}", t.server.sshHost, t.server.sshPort, t.remote_dir);
  const std::string key = target_key(t);
  plan.owner = sha_of_json(json::Json::array({key, local_dir}));
  plan.state = KOVRA_TRY(run_remote(t, kStateScript));
  // Only a missing folder or a marker with this owner may be published to. "unknown" has no dot
  // and is refused here, before any local hashing or rsync.
  if (plan.state != "absent") {
    const std::size_t dot = plan.state.find('.');
    if (dot == std::string::npos || plan.state.substr(0, dot) != plan.owner || !is_hex64(plan.state.substr(dot + 1)))
      return fail(std::string(kNotMine));
  }
  const std::string digest = KOVRA_TRY(digest_dir(local_dir));
  const std::string dry = KOVRA_TRY(run_rsync(t, local_dir, true));
  std::tie(plan.reply.remove, plan.reply.overwrite) = count_changes(dry);
  const auto& s = t.server;
  json::Json server = {{"id", s.id},
                       {"identityFile", s.identityFile},
                       {"name", s.name},
                       {"publicBaseUrl", s.publicBaseUrl},
                       {"remoteRoot", s.remoteRoot},
                       {"sshHost", s.sshHost},
                       {"sshPort", s.sshPort}};
  // Covers the server record, slug, owner, remote state, local digest and dry-run text; a change
  // in any of them between plan and deploy gives another token.
  plan.reply.token = sha_of_json(json::Json::array({server, t.slug, plan.owner, plan.state, digest, dry}));
  return plan;
}

// A receipt is the owner, a dot and a UUID. The marker keeps the owner and hashes the receipt with
// the target's key, so a receipt used for another target yields a marker that does not match.
Result<std::string> receipt_marker(std::string_view receipt, std::string_view key) {
  const std::size_t dot = receipt.find('.');
  if (dot == std::string_view::npos || !is_hex64(receipt.substr(0, dot)) ||
      !core::canonical_uuid(receipt.substr(dot + 1)))
    return fail("无效发布回执");
  return fmt::format("{}.{}", receipt.substr(0, 64),
                     sha_of_json(json::Json::array({std::string(key), std::string(receipt)})));
}

// Takes no lock and changes nothing on the server, so its answer can go stale; the token is there
// to detect that.
Result<PrototypePlan> prototype_plan(app::AppState& state, const PrototypePlanReq& req) {
  const PublishTarget t = KOVRA_TRY(resolve_publish_target(state, req.serverId, req.slug));
  const std::string local = KOVRA_TRY(check_local_dir(req.localDir));
  return KOVRA_TRY(plan_publish(t, local)).reply;
}

Result<PrototypeDeployResult> prototype_deploy(app::AppState& state, const PrototypeDeployReq& req) {
  const PublishTarget t = KOVRA_TRY(resolve_publish_target(state, req.serverId, req.slug));
  const std::string local = KOVRA_TRY(check_local_dir(req.localDir));
  if (!is_hex64(req.token)) return fail("请先预检");
  // Returns at once if the lock is taken, before the unlock below, so another publisher's lock is
  // left alone.
  KOVRA_TRY(run_remote(t, kLockScript));
  // Failures inside the lambda return into locked instead of leaving the function, so the unlock
  // script runs either way.
  auto locked = [&]() -> Result<PrototypeDeployResult> {
    const PublishPlan plan = KOVRA_TRY(plan_publish(t, local));
    if (plan.reply.token != req.token) return fail("发布内容或目标已变化，请重新预检");
    const std::string temp = temporary_marker(plan.owner);
    const std::string pre = plan.state == "absent" ? std::string(kNewFolder) : existing_folder(plan.state);
    // Written before the copy starts: from here on, the previous receipt no longer matches a
    // folder that may be half updated.
    KOVRA_TRY(run_remote(t, write_marker(pre, temp)));
    KOVRA_TRY(run_rsync(t, local, false));
    const std::string receipt = plan.owner + "." + core::random_uuid();
    const std::string marker = KOVRA_TRY(receipt_marker(receipt, target_key(t)));
    // The final marker replaces the temporary one only after rsync has succeeded, and only if that
    // temporary one is still there.
    KOVRA_TRY(run_remote(t, write_marker(existing_folder(temp), marker)));
    std::string_view base = core::trim_unicode_space(t.server.publicBaseUrl);
    while (base.ends_with('/')) base.remove_suffix(1);
    PrototypeDeployResult r;
    r.receipt = receipt;
    r.serverId = t.server.id;
    r.slug = t.slug;
    // Without a public base URL, the result names the remote host and folder instead.
    r.publicUrl = base.empty() ? fmt::format("{}:{}/", t.server.sshHost, t.remote_dir)
                               : fmt::format("{}/{}/", base, t.slug);
    r.log = fmt::format("已同步 {} -> {}", local, plan.reply.target);
    return r;
  }();
  if (run_remote(t, kUnlockScript)) return locked;
  // The publication is complete; only the lock folder is left behind.
  if (locked) {
    locked->log += fmt::format("\n{}：{}", kUnlockFailed, lock_name(t));
    return locked;
  }
  return fail(std::string(kUnlockFailed));
}

Result<std::string> prototype_revoke(app::AppState& state, const std::string& server_id, const std::string& slug,
                                     const std::string& receipt) {
  const PublishTarget t = KOVRA_TRY(resolve_publish_target(state, server_id, slug));
  const std::string expected = KOVRA_TRY(receipt_marker(receipt, target_key(t)));
  KOVRA_TRY(run_remote(t, kLockScript));
  auto locked = [&]() -> Result<std::string> {
    // The marker must equal the receipt's exactly, so a later deployment, a missing folder or an
    // unknown one is refused.
    const std::string remote = KOVRA_TRY(run_remote(t, kStateScript));
    if (remote != expected) return fail("目录归属或发布版本不符，已拒绝撤回");
    KOVRA_TRY(run_remote(t, existing_folder(expected) + "rm -rf -- \"$d\"\n"));
    return fmt::format("已从测试服移除 {}", t.remote_dir);
  }();
  // Unlike in prototype_deploy, a failed unlock replaces the result here, even if the folder has
  // already been removed.
  if (!run_remote(t, kUnlockScript)) return fail(std::string(kUnlockFailed));
  return locked;
}

}  // namespace kovra::sketch
