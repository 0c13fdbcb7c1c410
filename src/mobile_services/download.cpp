#include "mobile_services/download.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/sys_error.hpp"
#include "platform/file_ops.hpp"

namespace kovra::mobile {

namespace {

// Adds the request's id and path, then queues; false once the session has gone
// (or the outbox stays over its backlog while the session lives).
bool send(Outbox& outbox, Msg message, const std::string& req_id, const std::string& path) {
  message["reqId"] = req_id;
  message["path"] = path;
  for (;;) {
    auto queued = outbox.queued_bytes();
    if (!queued) return false;
    if (*queued <= kDownloadBacklog) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return outbox.push_text(dump(message));
}

}  // namespace

void download_worker(const FileScope& scope, const std::string& path, const std::string& req_id, OutboxPtr outbox) {
  platform::EntryStat stat;
  auto root = confine(scope, path);
  auto fd = root ? platform::open_regular_for_read(path, &stat, platform::Links::kRefuse)
                 : Result<platform::Fd>(fail(root.error()));
  if (fd) {
    // What was opened must still lie inside the root (a folder swapped for a link meanwhile).
    std::error_code ec;
    auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd->get()), ec);
    if (ec || !root->check(real.native(), fsx::Root::Follow::kTarget)) fd = fail(fsx::outside_root_text(path));
  }
  if (!fd) {
    (void)send(*outbox, Msg{{"message", "打开失败：" + fd.error()}, {"type", "dlError"}}, req_id, path);
    return;
  }
  if (!send(*outbox, Msg{{"size", stat.size}, {"type", "dlStart"}}, req_id, path)) return;
  std::vector<char> buffer(kDownloadChunk);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == EPIPE)) {
      (void)send(*outbox, Msg{{"type", "dlEnd"}}, req_id, path);
      return;
    }
    if (n < 0) {
      (void)send(*outbox, Msg{{"message", "读取失败：" + system_error_text(errno)}, {"type", "dlError"}}, req_id, path);
      return;
    }
    Msg chunk{{"data", base64::encode(std::string_view(buffer.data(), static_cast<std::size_t>(n)))},
              {"type", "dlChunk"}};
    if (!send(*outbox, std::move(chunk), req_id, path)) return;
  }
}

}  // namespace kovra::mobile
