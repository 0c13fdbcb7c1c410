// A model's draft of a task group: a read-only headless agy run in the source
// workspace that splits a goal into two to eight dependent tasks with
// integration commands (or asks questions), answering in a fixed schema that
// is read strictly and checked again. Nothing is stored; the draft can be
// cancelled through the running table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "delivery/request.hpp"
#include "delivery/service.hpp"
#include "engineering/agy_headless.hpp"

namespace kovra::delivery::groups::draft {

struct DraftNode {
  std::string goal;
  std::vector<std::string> scope;
  std::vector<Command> commands;
  std::vector<std::string> acceptance;
  // Task numbers from 1 as answered; positions from 0 once checked.
  std::vector<std::uint64_t> dependencies;

  static constexpr std::string_view json_name = "struct DraftNode";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("goal", &DraftNode::goal), required("scope", &DraftNode::scope),
                      required("commands", &DraftNode::commands), required("acceptance", &DraftNode::acceptance),
                      required("dependencies", &DraftNode::dependencies)};
  }
};

struct Proposal {
  std::vector<DraftNode> nodes;
  std::vector<Command> integrationCommands;
  std::vector<std::string> questions;

  static constexpr std::string_view json_name = "struct Proposal";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("nodes", &Proposal::nodes),
                      required("integrationCommands", &Proposal::integrationCommands),
                      required("questions", &Proposal::questions)};
  }
};

struct GroupDraft {
  std::string base;
  std::vector<DraftNode> nodes;
  std::vector<Command> integrationCommands;
  std::vector<std::string> questions;

  static constexpr std::string_view json_name = "struct GroupDraft";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("base", &GroupDraft::base), required("nodes", &GroupDraft::nodes),
                      required("integrationCommands", &GroupDraft::integrationCommands),
                      required("questions", &GroupDraft::questions)};
  }
};

// "group-draft:" and the identifier in lower-case hyphenated form; none when
// `request_id` is no UUID.
std::optional<std::string> draft_key(std::string_view request_id);

// The run of agy: reads `source`, works in `run_folder`, answers the schema.
engineering::agy_headless::AgyTask draft_schema(const std::filesystem::path& source,
                                                const std::filesystem::path& run_folder, std::string_view goal,
                                                std::string_view base);

// The answer read strictly and checked, dependencies renumbered from 0.
Result<Proposal> validate_draft(json::Json value, const std::filesystem::path& source);

struct DraftInput {
  std::string projectPath;
  std::string sourcePath;
  std::string goal;
  std::string requestId;

  static constexpr std::string_view json_name = "struct DraftInput";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("projectPath", &DraftInput::projectPath),
                      required("sourcePath", &DraftInput::sourcePath), required("goal", &DraftInput::goal),
                      required("requestId", &DraftInput::requestId)};
  }
};

// Blocking: runs git and agy.
Result<GroupDraft> draft_group(app::App& app, Delivery& state, const DraftInput& input);

// Sets the cancel flag of a running draft; "拆解请求编号无效" for a malformed id.
Status cancel_draft(Delivery& state, std::string_view request_id);

}  // namespace kovra::delivery::groups::draft
