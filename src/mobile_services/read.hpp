// The phone's file preview: text, Markdown or an image of a project file.
#pragma once

#include <string>

#include "mobile_services/browse.hpp"

namespace kovra::mobile {

// `fileContent` or `fileError` for a `readFile` of `path`.
Msg read_file_reply(const FileScope& scope, const std::string& path);

// The body of a preview thread: queues the reply.
void read_file_worker(OutboxPtr outbox, const FileScope& scope, const std::string& path);

}  // namespace kovra::mobile
