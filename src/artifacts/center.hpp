// The artifact centre's commands over artifacts.db: search with filters,
// open with the last snapshots, favourite, and the actions on a row's file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "artifacts/store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::artifacts {

// One artifact as search returns it and as JSON carries it. The id, project, session, source and
// rel identify the row together: check_target in store.cpp refuses a request unless all five
// match.
struct ArtifactRow {
  std::string source;
  // The files table has no column of this name. A refresh keeps the rows of files that have gone,
  // so a listed row may have nothing on disk.
  bool missing = false;
  int64_t id = 0;
  std::string project;
  std::string session;
  // Relative to the brain folder: plan.md or scratch/plan.md, with no deeper nesting.
  std::string rel;
  std::string kind;
  // The files column of this name holds milliseconds since 1970, with 0 for earlier times.
  int64_t updated = 0;
  int64_t size = 0;
  std::string summary;
  bool favorite = false;

  static constexpr std::string_view json_name = "struct ArtifactRow";
  static constexpr auto json_fields() {
    using R = ArtifactRow;
    return std::tuple{
        json::field("source", &R::source),   json::field("missing", &R::missing),  json::field("id", &R::id),
        json::field("project", &R::project), json::field("session", &R::session),  json::field("rel", &R::rel),
        json::field("kind", &R::kind),       json::field("updated", &R::updated),  json::field("size", &R::size),
        json::field("summary", &R::summary), json::field("favorite", &R::favorite)};
  }
};

// All five fields are declared required in JSON, unlike those of ArtifactRow; the member defaults
// serve filters built in C++.
struct SearchFilter {
  std::string query{};
  std::string project{};
  std::string kind{};
  bool scratch = false;
  bool favorites = false;

  static constexpr std::string_view json_name = "struct SearchFilter";
  static constexpr auto json_fields() {
    using F = SearchFilter;
    return std::tuple{json::required("query", &F::query), json::required("project", &F::project),
                      json::required("kind", &F::kind), json::required("scratch", &F::scratch),
                      json::required("favorites", &F::favorites)};
  }
};

Result<std::vector<ArtifactRow>> search(core::sqlite::Database& db, const SessionMap& map, const SearchFilter& f);
Result<json::Json> open(core::sqlite::Database& db, const SessionMap& map, int64_t id, const Target& target);
Status set_favorite(core::sqlite::Database& db, const SessionMap& map, int64_t id, const Target& target, bool favorite);

enum class ArtifactAction : uint8_t { Reveal, Copy, Reference, Jump };

// The unnamed parameter only selects the overload by type. A new enumerator needs its pair here
// and a larger array size.
constexpr std::array<std::pair<ArtifactAction, std::string_view>, 4> json_values(ArtifactAction) {
  return {{{ArtifactAction::Reveal, "reveal"},
           {ArtifactAction::Copy, "copy"},
           {ArtifactAction::Reference, "reference"},
           {ArtifactAction::Jump, "jump"}}};
}

// Callbacks for the two effects on a file, supplied by the caller. Calling an empty std::function
// throws std::bad_function_call.
struct ActionServices {
  std::function<Status(const std::string& path)> reveal;
  std::function<Status(const std::string& path)> copy;
};

// "reference" answers the path text; the others null.
Result<json::Json> action(core::sqlite::Database& db, const SessionMap& map, int64_t id, const Target& target,
                          ArtifactAction action, const std::optional<std::string>& path,
                          const ActionServices& services);

}  // namespace kovra::artifacts
