/*
 * Carries out one file operation per call and hands its outcome to the job's sender as a single
 * JSON message. Jobs arrive by value, so a thread owns its root, paths and sender for the whole
 * run. An empty sender is allowed: the operation still runs and its reply is left out.
 */
#include "fsx/jobs.hpp"

#include "fsx/ops.hpp"
#include "fsx/zip.hpp"

namespace kovra::fsx {

json::Json reply_result(std::string_view op, const Result<std::string>& outcome) {
  json::Json message = json::Json::object();
  message["type"] = outcome ? "fsOk" : "fsError";
  message["op"] = std::string(op);
  if (outcome)
    message["path"] = *outcome;
  else
    message["message"] = outcome.error();
  return message;
}

namespace {

void send(const ReplySender& reply, std::string_view op, const Result<std::string>& outcome) {
  // A closed connection refuses the message; it is dropped without a word.
  if (reply) (void)reply(reply_result(op, outcome));
}

}  // namespace

void run_delete(DeleteJob job) {
  Status done = delete_to_trash(job.root, job.path);
  // delete_to_trash yields no path on success, so the requested path is echoed to fill the reply's
  // "path".
  send(job.reply, "delete", done ? Result<std::string>(job.path) : fail(done.error()));
}

void run_copy(TransferJob job) { send(job.reply, "copy", copy_into(job.root, job.src, job.destDir)); }

void run_move(TransferJob job) { send(job.reply, "move", move_into(job.root, job.src, job.destDir)); }

void run_zip(ZipJob job) { send(job.reply, "zip", zip_paths(job.root, job.paths, job.dest)); }

void run_unzip(UnzipJob job) { send(job.reply, "unzip", unzip_into(job.root, job.path, job.destDir)); }

}  // namespace kovra::fsx
