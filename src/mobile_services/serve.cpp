#include "mobile_services/serve.hpp"

#include <thread>

#include "mobile_services/browse.hpp"
#include "mobile_services/download.hpp"
#include "mobile_services/read.hpp"
#include "mobile_services/search.hpp"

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
    case MsgKind::SearchFiles:
      std::thread(search_files_worker, request.outbox, file_scope(state), m.text("root"), m.text("query")).detach();
      return true;
    case MsgKind::ReadFile:
      std::thread(read_file_worker, request.outbox, file_scope(state), m.text("path")).detach();
      return true;
    case MsgKind::FsDownload:
      std::thread(download_worker, file_scope(state), m.text("path"), m.text("reqId"), request.outbox).detach();
      return true;
    default:
      return false;
  }
}

}  // namespace kovra::mobile
