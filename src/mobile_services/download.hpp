// The phone's file download: a project file's bytes as dlStart, dlChunk
// (Base64 of one read each), then dlEnd or dlError.
#pragma once

#include <cstddef>
#include <string>

#include "mobile_services/browse.hpp"

namespace kovra::mobile {

inline constexpr std::size_t kDownloadChunk = 1'048'576;
// The download waits while more than this is queued on the outbox.
inline constexpr std::size_t kDownloadBacklog = Outbox::kMaxBytes / 4;

// The body of a download thread; it ends early when the session has gone.
void download_worker(const FileScope& scope, const std::string& path, const std::string& req_id, OutboxPtr outbox);

}  // namespace kovra::mobile
