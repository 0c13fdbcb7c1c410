#include "mobile_services/dispatch.hpp"

#include <thread>

#include "mobile_services/git_diff.hpp"
#include "mobile_services/history.hpp"
#include "mobile_services/manage.hpp"
#include "mobile_services/serve.hpp"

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
      case MsgKind::ListModels:
        std::thread(list_models_worker, request.outbox, read().agy_path).detach();
        return true;
      case MsgKind::ListQuota:
        std::thread(list_quota_worker, request.outbox).detach();
        return true;
      case MsgKind::OptimizePrompt: {
        PhoneServiceSettings s = read();
        prompt_opt::OptimizeReq req{m.text("raw"), m.text("context"), m.text("feedback"), m.text("previous"),
                                    m.text("model")};
        std::thread(optimize_prompt_worker, request.outbox, std::move(req), m.text("reqId"),
                    std::move(s.optimizer_model), std::move(s.agy_path), std::move(s.gateway))
            .detach();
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
