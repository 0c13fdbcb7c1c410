#include "mobile_services/download.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/sys_error.hpp"
#include "mobile_services/worker.hpp"
#include "platform/file_ops.hpp"

namespace kovra::mobile {

namespace {

using namespace std::chrono_literals;

// What the phone is told when chunks of its download were dropped.
constexpr std::string_view kDropped = "读取失败：发送队列溢出，部分数据未送达，请重试";

// The message's text with the request's id and path.
std::string text_of(Msg message, const std::string& req_id, const std::string& path) {
  message["reqId"] = req_id;
  message["path"] = path;
  return dump(message);
}

// Queues `text` once no dropped batch is pending, so that it reaches the
// phone; the outbox's overflow count it was queued at, none once the session
// has gone.
std::optional<uint64_t> deliver(Outbox& outbox, const std::string& text) {
  for (;;) {
    if (!wait_for_room(outbox, kDownloadBacklog)) return std::nullopt;
    const uint64_t mark = outbox.overflows();
    if (outbox.push_text_since(text, mark)) return mark;
    std::this_thread::sleep_for(5ms);
  }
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
  auto error = [&](std::string message) {
    (void)deliver(*outbox, text_of(Msg{{"message", std::move(message)}, {"type", "dlError"}}, req_id, path));
  };
  if (!fd) return error("打开失败：" + fd.error());
  // Every later message of the series is refused once one of it has been
  // dropped: the phone would join the chunks it got into a damaged file.
  auto started = deliver(*outbox, text_of(Msg{{"size", stat.size}, {"type", "dlStart"}}, req_id, path));
  if (!started) return;
  auto send = [&](Msg message) {
    if (!wait_for_room(*outbox, kDownloadBacklog)) return false;
    if (outbox->push_text_since(text_of(std::move(message), req_id, path), *started)) return true;
    if (outbox->queued_bytes()) error(std::string(kDropped));
    return false;
  };
  std::vector<char> buffer(kDownloadChunk);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == EPIPE)) {
      (void)send(Msg{{"type", "dlEnd"}});
      return;
    }
    if (n < 0) return error("读取失败：" + system_error_text(errno));
    Msg chunk{{"data", base64::encode(std::string_view(buffer.data(), static_cast<std::size_t>(n)))},
              {"type", "dlChunk"}};
    if (!send(std::move(chunk))) return;
  }
}

}  // namespace kovra::mobile
