/*
 * Carries out the phone's file operations, each only after its paths have been confined to the
 * allowed roots. Creating, renaming, reading, writing and starting a watch are done on the calling
 * thread. Deleting, copying, moving, zipping and unzipping are packed into a job that runs on a
 * worker and answers through its own sender. A refusal, a failed operation and a thread that
 * cannot start are all reported under the operation's name.
 */
#include "mobile_services/manage.hpp"

#include <vector>

#include "core/text.hpp"
#include "fsx/jobs.hpp"
#include "fsx/ops.hpp"
#include "fsx/preview.hpp"
#include "mobile_services/worker.hpp"
#include "platform/file_ops.hpp"
#include "platform/fs_watch.hpp"

namespace kovra::mobile {

namespace {

// An fsx reply as a phone message, its members sorted.
std::string phone_text(const json::Json& reply) { return dump(from_json(reply)); }

// Failures go through the same reply builder as successes, so both reach the phone in one shape.
std::string op_error(std::string_view op, const std::string& message) {
  return phone_text(fsx::reply_result(op, fail(message)));
}

// The sender owns a share of the outbox, so a job can still answer after the request has gone. It
// hands the result of the push back to the job.
fsx::ReplySender sender(OutboxPtr outbox) {
  return [outbox = std::move(outbox)](json::Json reply) { return outbox->push_text(phone_text(reply)); };
}

// Every path confined on its own; the job then checks each path again
// against the projects they lie in.
Result<fsx::Root> confine_all(const FileScope& scope, const std::vector<std::string_view>& paths) {
  // The first refused path ends the whole call: a copy with a good source and a bad destination
  // does not start.
  std::vector<fsx::Root> roots;
  for (auto path : paths) roots.push_back(KOVRA_TRY(confine(scope, path)));
  if (roots.empty()) return fail(fsx::outside_root_text(""));
  return fsx::Root::any_of(roots);
}

// Runs `body` on a thread of its own with the confined root, or answers the refusal.
template <class Job>
void start_job(const ServiceRequest& r, std::string_view op, const FileScope& scope,
               const std::vector<std::string_view>& paths, void (*body)(Job), Job&& job) {
  // The views in `paths` point into the job's own strings. Confining therefore has to come before
  // the job is moved into the thread; the caller's std::move only binds a reference.
  auto root = confine_all(scope, paths);
  if (!root) {
    (void)r.outbox->push_text(op_error(op, root.error()));
    return;
  }
  job.root = *root;
  job.reply = sender(r.outbox);
  // The lambda is mutable so that the job can be moved on into `body`. If no thread starts, the
  // job's sender is not used and the refusal is queued from here.
  if (auto started = start_worker([body, job = std::move(job)]() mutable { body(std::move(job)); }); !started)
    (void)r.outbox->push_text(op_error(op, started.error()));
}

}  // namespace

Result<fs::TextFile> fs::read_text(const std::string& path) {
  auto read = KOVRA_TRY(platform::read_regular_file(path, fsx::kTextPreviewLimit, platform::Links::kRefuse));
  // A cut-off text must not reach the editor, since saving it back would lose the rest of the
  // file.
  if (read.truncated) return fail(std::string(kTextTooLarge));
  if (std::string_view(read.bytes).substr(0, fsx::kBinaryProbe).find('\0') != std::string_view::npos)
    return fail(std::string(kBinaryText));
  // Saved back, a lossy decoding would destroy the bytes it replaced.
  if (!core::is_valid_utf8(read.bytes)) return fail(std::string(kNotUtf8Text));
  // The time travels with the text, so that a later write can name the version it was based on.
  return TextFile{std::move(read.bytes), fsx::mtime_ms(path)};
}

Result<DirWatch> fs::start_watch(const std::string& path) {
  DirWatch watch;
  watch.path = path;
  // The callback keeps its own copy of the counter's pointer, so it goes on counting after `watch`
  // has been moved to the caller.
  auto count = [events = watch.events](const platform::WatchNotice&) { events->fetch_add(1); };
  auto watcher = KOVRA_TRY(platform::RecursiveWatcher::start(path, count, [](const std::filesystem::path&) {
    return true;  // no folder below it
  }));
  watch.watcher = std::shared_ptr<platform::RecursiveWatcher>(std::move(watcher));
  return watch;
}

// Returns true for every kind it handles, even when the operation failed, because the error has
// then been answered here. False means only that the kind is not one of these.
bool serve_manage(const FileScope& scope, const ServiceRequest& r) {
  const ClientMsg& m = r.msg;
  auto reply = [&](std::string_view op, const Result<std::string>& outcome) {
    (void)r.outbox->push_text(phone_text(fsx::reply_result(op, outcome)));
  };
  switch (m.kind) {
    case MsgKind::FsCreate: {
      const std::string& path = m.text("path");
      auto root = confine(scope, path);
      Status done = root ? fsx::create_entry(*root, path, m.flag("isDir")) : Status(fail(root.error()));
      // Success answers with the path that was created, failure with the error's text.
      reply("create", done ? Result<std::string>(path) : fail(done.error()));
      return true;
    }
    case MsgKind::FsRename: {
      const std::string& path = m.text("path");
      auto root = confine(scope, path);
      reply("rename", root ? fsx::rename_entry(*root, path, m.text("newName")) : fail(root.error()));
      return true;
    }
    case MsgKind::FsDelete: {
      fsx::DeleteJob job;
      job.path = m.text("path");
      start_job(r, "delete", scope, {job.path}, fsx::run_delete, std::move(job));
      return true;
    }
    case MsgKind::FsCopy:
    case MsgKind::FsMove: {
      // Copy and move share one job type and differ only in the reported name and the function
      // run. Source and destination folder are both confined.
      const bool copy = m.kind == MsgKind::FsCopy;
      fsx::TransferJob job;
      job.src = m.text("src");
      job.destDir = m.text("destDir");
      start_job(r, copy ? "copy" : "move", scope, {job.src, job.destDir},
                copy ? fsx::run_copy : fsx::run_move, std::move(job));
      return true;
    }
    case MsgKind::FsZip: {
      fsx::ZipJob job;
      job.paths = m.texts("paths");
      job.dest = m.text("dest");
      std::vector<std::string_view> paths(job.paths.begin(), job.paths.end());
      // The archive to be written is held to the same rule as the files that go into it.
      paths.push_back(job.dest);
      start_job(r, "zip", scope, paths, fsx::run_zip, std::move(job));
      return true;
    }
    case MsgKind::FsUnzip: {
      fsx::UnzipJob job;
      job.path = m.text("path");
      job.destDir = m.text("destDir");
      start_job(r, "unzip", scope, {job.path, job.destDir}, fsx::run_unzip, std::move(job));
      return true;
    }
    case MsgKind::FsReadText: {
      const std::string& path = m.text("path");
      auto root = confine(scope, path);
      auto text = root ? fs::read_text(path) : Result<fs::TextFile>(fail(root.error()));
      (void)r.outbox->push_text(text ? dump(Msg{{"content", text->content},
                                                {"mtimeMs", text->mtime_ms},
                                                {"path", path},
                                                {"type", "fsText"}})
                                     : op_error("readText", text.error()));
      return true;
    }
    case MsgKind::FsWriteText: {
      const std::string& path = m.text("path");
      auto root = confine(scope, path);
      auto written = root ? fsx::write_text_checked(*root, path, m.text("content"), m.number("expectedMtimeMs"))
                          : Result<uint64_t>(fail(root.error()));
      // Three outcomes: saved, with the file's new time; a conflict, which has a message of its
      // own; or a plain error. The conflict is recognised by its error text, so that text must
      // stay equal to kConflict.
      if (written)
        (void)r.outbox->push_text(dump(Msg{{"mtimeMs", *written}, {"path", path}, {"type", "fsSaved"}}));
      else if (written.error() == fsx::kConflict)
        (void)r.outbox->push_text(dump(Msg{{"path", path}, {"type", "fsConflict"}}));
      else
        (void)r.outbox->push_text(op_error("write", written.error()));
      return true;
    }
    case MsgKind::FsWatch: {
      const std::string& path = m.text("path");
      auto root = confine(scope, path);
      // The new watch is started before the old one is replaced, so a failure leaves the session's
      // present watch in place. Success sends no message.
      auto watch = root ? fs::start_watch(path) : Result<DirWatch>(fail(root.error()));
      if (!watch)
        (void)r.outbox->push_text(op_error("watch", watch.error()));
      else if (r.watch)
        *r.watch = std::move(*watch);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace kovra::mobile
