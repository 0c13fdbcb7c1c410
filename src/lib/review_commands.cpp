/*
 * Binds the review inbox commands to the functions that carry them out. Each entry names the
 * command, lists where its parameters come from and forwards them unchanged, apart from the
 * acknowledgements of a revision start. Work is split between two libraries: listing and revisions
 * go to delivery, while decisions, feedback and summaries go to review.
 */
#include "lib/review_commands.hpp"

#include "delivery/review_cards.hpp"
#include "delivery/revision.hpp"
#include "review/inbox.hpp"
#include "lib/command.hpp"
#include "lib/delivery_commands.hpp"
#include "lib/dispatcher.hpp"

namespace kovra::app {

void register_review_commands(CommandTable& table) {
  table.add(command("review_list", Mode::Async, params(state<AppState>("state"), arg<std::string>("projectPath")),
                    [](AppState& state, const std::string& project) {
                      return delivery::review_list(state, project);
                    }));
  // The sources in params match the handler's parameters by position. Several are plain strings,
  // so swapping two would still compile and pass the wrong text. The reason is optional and may be
  // absent.
  table.add(command("review_decide", Mode::Async,
                    params(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("id"),
                           arg<std::string>("verdict"), arg<std::optional<std::string>>("reason")),
                    [](AppState& state, const std::string& project, const std::string& card,
                       const std::string& verdict, std::optional<std::string> reason) {
                      return review::review_decide(state, project, card, verdict, reason);
                    }));
  table.add(command("review_feedback", Mode::Async,
                    params(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("sessionId"),
                           arg<std::string>("text")),
                    [](AppState& state, const std::string& project, const std::string& session,
                       const std::string& text) { return review::review_feedback(state, project, session, text); }));
  // Takes the app handle where the three commands above take the AppState.
  table.add(command("review_summarize", Mode::Async,
                    params(app_handle(), arg<std::string>("projectPath"), arg<std::string>("id")),
                    [](App& app, const std::string& project, const std::string& card) {
                      return review::review_summarize(app, project, card);
                    }));
  // Planning and starting are separate commands; only the start takes a token and
  // acknowledgements.
  table.add(command("review_revision_plan", Mode::Async,
                    params(app_handle(), arg<std::string>("projectPath"), arg<std::string>("id")),
                    [](App& app, const std::string& project, const std::string& card) {
                      return delivery::plan_revision(app, project, card);
                    }));
  // "state" is the Delivery object here, not the AppState that the earlier commands request under
  // the same name.
  table.add(
      command("review_revision_start", Mode::Async,
              params(app_handle(), state<delivery::Delivery>("state"), calling_window(),
                     arg<std::string>("projectPath"), arg<std::string>("id"), arg<std::string>("token"),
                     arg<std::optional<std::vector<std::string>>>("ackFlags")),
              [](App& app, delivery::Delivery& state, const std::string& window, const std::string& project,
                 const std::string& card, const std::string& token, std::optional<std::vector<std::string>> acks) {
                // The acknowledgements are combined with the calling window before they reach
                // start_revision, so the window is not something the caller passes as an argument.
                return delivery::start_revision(app, state, project, card, token,
                                                user_acknowledgements(window, std::move(acks)));
              }));
}

}  // namespace kovra::app
