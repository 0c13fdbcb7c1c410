// From a group plan to a stored group: the preview checks the plan and keeps
// it under a token; the start, once the user acknowledged every flagged item,
// checks it again, requires the same result and writes the group and all its
// node tasks in one transaction, then hands over to the dispatch.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "delivery/group_plan.hpp"
#include "delivery/group_previews.hpp"
#include "delivery/service.hpp"

namespace kovra::delivery::groups {

struct PreviewInput {
  std::string projectPath;
  std::string sourcePath;
  std::string goal;
  std::vector<Request> requests;
  std::optional<DependencyLists> dependencies;
  std::optional<std::vector<Command>> integrationCommands;
  std::optional<std::string> draftBase;

  static constexpr std::string_view json_name = "struct PreviewInput";
  static constexpr auto json_fields() {
    using json::field;
    using json::required;
    using P = PreviewInput;
    return std::tuple{required("projectPath", &P::projectPath),
                      required("sourcePath", &P::sourcePath),
                      required("goal", &P::goal),
                      required("requests", &P::requests),
                      field("dependencies", &P::dependencies),
                      field("integrationCommands", &P::integrationCommands),
                      field("draftBase", &P::draftBase)};
  }
};

Result<GroupPreview> preview_group(app::App& app, Delivery& state, PreviewInput input);

// {token, base, excluded, flags}.
json::Json preview_reply(const GroupPreview& preview);

// The group id (the token). Blocking: runs git and SQLite.
Result<std::string> start_group(app::App& app, Delivery& state, const std::string& token,
                                const std::vector<std::string>& ack_flags, bool independent, bool baseline);

// Checks the entry once more and writes the group with its nodes in one
// transaction of its own; nothing when the group exists already.
Status create_group(core::sqlite::Database& db, const PreviewEntry& entry, const std::vector<std::string>& ack_flags,
                    std::chrono::steady_clock::time_point now);

}  // namespace kovra::delivery::groups
