/*
 * Builds the preview of one project file and queues it once the outbox has room.
 */
#include "mobile_services/read.hpp"

#include <algorithm>

#include "fsx/preview.hpp"
#include "mobile_services/worker.hpp"

namespace kovra::mobile {

Msg read_file_reply(const FileScope& scope, const std::string& path) {
  auto root = confine(scope, path);
  // A refused path is not read; its refusal becomes the error of the fileError reply.
  auto preview = root ? fsx::read_file_preview(*root, path) : Result<fsx::FileContentPreview>(fail(root.error()));
  if (!preview) return Msg{{"message", preview.error()}, {"path", path}, {"type", "fileError"}};
  return Msg{{"content", preview->content}, {"kind", preview->kind}, {"mime", preview->mime},
             {"mtimeMs", preview->mtimeMs}, {"path", path},          {"size", preview->size},
             {"type", "fileContent"}};
}

void read_file_worker(OutboxPtr outbox, const FileScope& scope, const std::string& path) {
  std::string text = dump(read_file_reply(scope, path));
  // An image preview may take most of the outbox: it waits for the room.
  const std::size_t room = Outbox::kMaxBytes - std::min(text.size(), Outbox::kMaxBytes);
  // A reply of three quarters of the cap waits until at most a quarter is queued. The min keeps
  // the unsigned subtraction from wrapping for a reply above the cap, and false drops the reply.
  if (wait_for_room(*outbox, room)) (void)outbox->push_text(std::move(text));
}

}  // namespace kovra::mobile
