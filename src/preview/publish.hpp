// Publishing a static prototype folder to a server over ssh and rsync: plan,
// deploy under a remote lock, and revoke by receipt, guarded by an ownership
// marker in every published folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "preview/publish_servers.hpp"

namespace kovra::sketch {

struct PrototypePlanReq {
  std::string serverId;
  std::string slug;
  std::string localDir;

  static constexpr std::string_view json_name = "struct PrototypePlanReq";
  static constexpr auto json_fields() {
    using R = PrototypePlanReq;
    return std::tuple{json::required("serverId", &R::serverId), json::required("slug", &R::slug),
                      json::required("localDir", &R::localDir)};
  }
};

struct PrototypeDeployReq {
  std::string token;
  std::string serverId;
  std::string slug;
  std::string localDir;

  static constexpr std::string_view json_name = "struct PrototypeDeployReq";
  static constexpr auto json_fields() {
    using R = PrototypeDeployReq;
    return std::tuple{json::required("token", &R::token), json::required("serverId", &R::serverId),
                      json::required("slug", &R::slug), json::required("localDir", &R::localDir)};
  }
};

struct PrototypePlan {
  std::string token;
  std::string target;
  uint64_t overwrite = 0;
  uint64_t remove = 0;

  static constexpr std::string_view json_name = "struct PrototypePlan";
  static constexpr auto json_fields() {
    using P = PrototypePlan;
    return std::tuple{json::field("token", &P::token), json::field("target", &P::target),
                      json::field("overwrite", &P::overwrite), json::field("remove", &P::remove)};
  }
};

struct PrototypeDeployResult {
  std::string receipt;
  std::string serverId;
  std::string slug;
  std::string publicUrl;
  std::string log;

  static constexpr std::string_view json_name = "struct PrototypeDeployResult";
  static constexpr auto json_fields() {
    using P = PrototypeDeployResult;
    return std::tuple{json::field("receipt", &P::receipt), json::field("serverId", &P::serverId),
                      json::field("slug", &P::slug), json::field("publicUrl", &P::publicUrl),
                      json::field("log", &P::log)};
  }
};

// What a plan found, with what the deploy needs beyond the reply.
struct PublishPlan {
  PrototypePlan reply;
  std::string owner;
  std::string state;  // "absent", "unknown" or the remote marker
};

// The canonical folder to publish, or a refusal.
Result<std::string> check_local_dir(std::string_view local_dir);

// The digest of a folder's included entries, recursively.
Result<std::string> digest_dir(const std::filesystem::path& dir);

// The (remove, overwrite) counts of an rsync dry run's itemised output.
std::pair<uint64_t, uint64_t> count_changes(std::string_view output);

// The remote shell text of an operation's script.
std::string remote_script(const PublishTarget& target, std::string_view script);

// The -e command of rsync: "ssh" and each option quoted for rsync's splitter.
std::string rsync_remote_shell(const PrototypeServerTarget& server);

Result<std::string> run_remote(const PublishTarget& target, std::string_view script);
Result<std::string> run_rsync(const PublishTarget& target, const std::string& local_dir, bool dry_run);

Result<PublishPlan> plan_publish(const PublishTarget& target, const std::string& local_dir);

// The final marker of a receipt, or "无效发布回执".
Result<std::string> receipt_marker(std::string_view receipt, std::string_view target_key);

Result<PrototypePlan> prototype_plan(app::AppState& state, const PrototypePlanReq& req);
Result<PrototypeDeployResult> prototype_deploy(app::AppState& state, const PrototypeDeployReq& req);
Result<std::string> prototype_revoke(app::AppState& state, const std::string& server_id, const std::string& slug,
                                     const std::string& receipt);

}  // namespace kovra::sketch
