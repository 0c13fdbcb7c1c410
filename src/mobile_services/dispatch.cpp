#include "mobile_services/dispatch.hpp"

#include "mobile_services/git_diff.hpp"
#include "mobile_services/history.hpp"
#include "mobile_services/manage.hpp"
#include "mobile_services/serve.hpp"
#include "mobile_services/worker.hpp"

namespace kovra::mobile {

std::function<bool(const ServiceRequest&)> make_serve(MobileState& state,
                                                      std::function<PhoneServiceSettings()> settings) {
  auto read = [settings] { return settings ? settings() : PhoneServiceSettings{}; };
  return [&state, read](const ServiceRequest& request) {
    const ClientMsg& m = request.msg;
    switch (m.kind) {
      case MsgKind::GitDiff:
        serve_git_diff(state, request);
        return true;
      case MsgKind::ListSessions:
        serve_list_sessions(request, read().merge_app_sessions);
        return true;
      case MsgKind::History:
        serve_history(request);
        return true;
      case MsgKind::ListModels: {
        auto started =
            start_worker([outbox = request.outbox, agy = read().agy_path] { list_models_worker(outbox, agy); });
        if (!started)
          (void)request.outbox->push_text(dump(
              Msg{{"error", started.error()}, {"mode", "official"}, {"models", Msg::array()}, {"type", "models"}}));
        return true;
      }
      case MsgKind::ListQuota:
        // Only the cached quota is read: without a thread, it is read here.
        if (!start_worker([outbox = request.outbox] { list_quota_worker(outbox); })) list_quota_worker(request.outbox);
        return true;
      case MsgKind::OptimizePrompt: {
        PhoneServiceSettings s = read();
        prompt_opt::OptimizeReq req{m.text("raw"), m.text("context"), m.text("feedback"), m.text("previous"),
                                    m.text("model")};
        auto started = start_worker(
            [outbox = request.outbox, req = std::move(req), id = m.text("reqId"), s = std::move(s)]() mutable {
              optimize_prompt_worker(outbox, std::move(req), std::move(id), std::move(s.optimizer_model),
                                     std::move(s.agy_path), std::move(s.gateway));
            });
        if (!started)
          (void)request.outbox->push_text(
              dump(Msg{{"error", started.error()}, {"reqId", m.text("reqId")}, {"type", "optimizeResult"}}));
        return true;
      }
      case MsgKind::FsCreate:
      case MsgKind::FsRename:
      case MsgKind::FsDelete:
      case MsgKind::FsCopy:
      case MsgKind::FsMove:
      case MsgKind::FsZip:
      case MsgKind::FsUnzip:
      case MsgKind::FsReadText:
      case MsgKind::FsWriteText:
      case MsgKind::FsWatch:
        return serve_manage(file_scope(state), request);
      default:
        return serve(state, request);
    }
  };
}

}  // namespace kovra::mobile
