// The L2 evaluation: a candidate text for one asset against its current text
// on keyword regression cases, by the sidecar or the built-in scorer, and the
// promotion gate. A dry run: nothing is written.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "evolution/asset_guard.hpp"
#include "evolution/sidecar.hpp"

namespace kovra::evolution {

// One regression case: a text passes when it holds all required keywords and none of the forbidden
// ones.
struct EvalCase {
  // Also handed to run_sidecar as the list of case ids, and named in the refusal message when the
  // case holds a sensitive pattern.
  std::string id;
  std::string title;
  std::vector<std::string> requiredKeywords;
  // May be empty, in which case the required keywords alone decide.
  std::vector<std::string> forbiddenKeywords;

  static constexpr std::string_view json_name = "struct EvalCase";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("id", &EvalCase::id), required("title", &EvalCase::title),
                      required("requiredKeywords", &EvalCase::requiredKeywords),
                      json::field("forbiddenKeywords", &EvalCase::forbiddenKeywords)};
  }
};

struct L2JobRequest {
  std::string targetAsset;
  std::string candidateContent;
  // Must lie in 1 to 60, and be at least twice the number of cases. The default of 20 leaves room
  // for ten.
  std::uint32_t maxMetricCalls = 20;
  // In seconds, used for the sidecar run only; evaluate_l2 clamps it to 5 to 300.
  std::uint64_t timeoutSecs = 30;
  // Left empty, default_cases() is used in its place.
  std::vector<EvalCase> cases;

  static constexpr std::string_view json_name = "struct L2JobRequest";
  static constexpr auto json_fields() {
    using json::field;
    using json::required;
    return std::tuple{required("targetAsset", &L2JobRequest::targetAsset),
                      required("candidateContent", &L2JobRequest::candidateContent),
                      field("maxMetricCalls", &L2JobRequest::maxMetricCalls),
                      field("timeoutSecs", &L2JobRequest::timeoutSecs), field("cases", &L2JobRequest::cases)};
  }
};

struct L2EvaluationResult {
  std::string jobId;
  std::string engineUsed;
  std::string targetAsset;
  double oldScorePct = 0;
  double newScorePct = 0;
  // New minus old score, rounded to one decimal and negative when the candidate is worse.
  double scoreDeltaPct = 0;
  // Starts as false and is set in a single branch of evaluate_l2, so any refusal keeps it shut
  // without further work.
  bool passedPromotionGate = false;
  // Filled on a pass as well as on a refusal.
  std::string gateReason;
  std::uint32_t metricCallsUsed = 0;
  std::uint32_t budgetLimit = 0;
  bool budgetRespected = false;
  std::uint64_t elapsedMs = 0;
  // A single entry that passed before and fails now closes the gate, whatever the scores say.
  std::vector<CaseDiff> caseDiffs;
  std::string diffPreview;
  // The candidate text exactly as requested. Promotion must be given the same bytes, since it
  // compares their SHA-256.
  std::string proposedContent;

  static constexpr std::string_view json_name = "struct L2EvaluationResult";
  static constexpr auto json_fields() {
    using json::required;
    using R = L2EvaluationResult;
    return std::tuple{required("jobId", &R::jobId),
                      required("engineUsed", &R::engineUsed),
                      required("targetAsset", &R::targetAsset),
                      required("oldScorePct", &R::oldScorePct),
                      required("newScorePct", &R::newScorePct),
                      required("scoreDeltaPct", &R::scoreDeltaPct),
                      required("passedPromotionGate", &R::passedPromotionGate),
                      required("gateReason", &R::gateReason),
                      required("metricCallsUsed", &R::metricCallsUsed),
                      required("budgetLimit", &R::budgetLimit),
                      required("budgetRespected", &R::budgetRespected),
                      required("elapsedMs", &R::elapsedMs),
                      required("caseDiffs", &R::caseDiffs),
                      required("diffPreview", &R::diffPreview),
                      required("proposedContent", &R::proposedContent)};
  }
};

// The candidates that passed the gate in this process, by project key,
// asset path and SHA-256 of their text: the only ones promotion accepts.
class PassedCandidates {
 public:
  // The hash must be the hex SHA-256 of the whole candidate text. Adding the same triple twice
  // leaves one entry, as the store is a set.
  void add(std::string_view key, std::string_view path, std::string_view sha256);
  bool contains(std::string_view key, std::string_view path, std::string_view sha256) const;

 private:
  // Guards entries_; mutable so that the const contains() can lock it too.
  mutable std::mutex mu_;
  // Entries are only added, so a pass holds for the life of the object.
  std::set<std::string> entries_;
};

// The built-in evaluator's engine name.
inline constexpr std::string_view kBuiltinEngine = "builtin-deterministic";

struct Scored {
  double score = 0;
  // Runs parallel to the cases given to score_text; evaluate_l2 indexes the old and new lists with
  // the same i.
  std::vector<bool> passed;
};

Scored score_text(std::string_view text, const std::vector<EvalCase>& cases);

// Four cases, so a request that relies on them needs a budget of at least 8.
std::vector<EvalCase> default_cases();

// `evolution_l2_evaluate`.
Result<L2EvaluationResult> evaluate_l2(app::AppState& state, PassedCandidates& passed, std::string_view project_path,
                                       const L2JobRequest& request);

}  // namespace kovra::evolution
