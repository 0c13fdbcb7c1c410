#include "mobile_services/serve.hpp"

#include "mobile_services/browse.hpp"
#include "mobile_services/download.hpp"
#include "mobile_services/read.hpp"
#include "mobile_services/search.hpp"
#include "mobile_services/worker.hpp"

namespace kovra::mobile {

bool serve(MobileState& state, const ServiceRequest& request) {
  const ClientMsg& m = request.msg;
  switch (m.kind) {
    case MsgKind::ListDir:
      (void)request.outbox->push_text(dump(list_dir_reply(file_scope(state), m.text("path"))));
      return true;
    case MsgKind::ListRoots:
      (void)request.outbox->push_text(
          dump(Msg{{"entries", fs_entry_json(fs::list_roots(file_scope(state)))}, {"type", "roots"}}));
      return true;
    case MsgKind::SearchFiles: {
      auto started = start_worker([outbox = request.outbox, scope = file_scope(state), root = m.text("root"),
                                   query = m.text("query")] { search_files_worker(outbox, scope, root, query); });
      if (!started)
        (void)request.outbox->push_text(dump(Msg{{"entries", Msg::array()},
                                                 {"error", started.error()},
                                                 {"query", m.text("query")},
                                                 {"root", m.text("root")},
                                                 {"type", "searchResults"}}));
      return true;
    }
    case MsgKind::ReadFile: {
      auto started = start_worker([outbox = request.outbox, scope = file_scope(state), path = m.text("path")] {
        read_file_worker(outbox, scope, path);
      });
      if (!started)
        (void)request.outbox->push_text(
            dump(Msg{{"message", started.error()}, {"path", m.text("path")}, {"type", "fileError"}}));
      return true;
    }
    case MsgKind::FsDownload: {
      auto started = start_worker([outbox = request.outbox, scope = file_scope(state), path = m.text("path"),
                                   id = m.text("reqId")] { download_worker(scope, path, id, outbox); });
      if (!started)
        (void)request.outbox->push_text(dump(Msg{{"message", "打开失败：" + started.error()},
                                                 {"path", m.text("path")},
                                                 {"reqId", m.text("reqId")},
                                                 {"type", "dlError"}}));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace kovra::mobile
