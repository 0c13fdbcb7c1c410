// The phone's file jobs: each runs one operation on a thread of its own and
// queues exactly one fsOk or fsError message for the connection that asked.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "fsx/paths.hpp"

namespace kovra::fsx {

// A sending end of a connection's reply queue. Never blocks; false when the
// connection has gone, and the message is then dropped.
using ReplySender = std::function<bool(json::Json)>;

// {"type": "fsOk", "op", "path"} or {"type": "fsError", "op", "message"}.
json::Json reply_result(std::string_view op, const Result<std::string>& outcome);

struct DeleteJob {
  Root root = Root::any();
  ReplySender reply;
  std::string path;
};

struct TransferJob {  // a copy or a move
  Root root = Root::any();
  ReplySender reply;
  std::string src;
  std::string destDir;
};

struct ZipJob {
  Root root = Root::any();
  ReplySender reply;
  std::vector<std::string> paths;
  std::string dest;
};

struct UnzipJob {
  Root root = Root::any();
  ReplySender reply;
  std::string path;
  std::string destDir;
};

// Thread bodies: run the operation, queue its reply, end.
void run_delete(DeleteJob job);
void run_copy(TransferJob job);
void run_move(TransferJob job);
void run_zip(ZipJob job);
void run_unzip(UnzipJob job);

}  // namespace kovra::fsx
