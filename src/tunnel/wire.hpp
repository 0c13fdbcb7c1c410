// The tunnel's wire format: the registration and the relay's replies (text
// messages), the binary stream frames, and the records through which the link
// and its stream threads hand frames to each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings.hpp"
#include "core/channel.hpp"

namespace kovra::tunnel {

enum class TunnelFrameType : uint8_t {
  RequestOpen = 1,
  RequestBody = 2,
  RequestEnd = 3,
  StreamCancel = 4,
  ResponseHead = 16,
  ResponseBody = 17,
  ResponseEnd = 18,
  ResponseFail = 19,
  UpgradeOpen = 32,
  UpgradeData = 34,
  UpgradeClose = 35,
  StreamPause = 48,
  StreamResume = 49,
};

// The 5-byte head: the type, then the stream id big-endian.
std::string frame_head(TunnelFrameType type, uint32_t stream_id);
// The head followed by `payload`.
std::string frame(TunnelFrameType type, uint32_t stream_id, std::string_view payload);

struct ParsedFrame {
  uint8_t type = 0;
  uint32_t stream_id = 0;
  std::string_view payload;
};
// Nothing for a message shorter than the head.
std::optional<ParsedFrame> parse_frame(std::string_view message);

// The registration: compact JSON, keys in ascending byte order.
std::string registration_json(std::string_view room, std::string_view secret, std::string_view token,
                              const std::vector<app::TunnelMapping>& mappings);

// The string items of a JSON array, in order; empty for anything else.
std::vector<std::string> parse_name_list(const nlohmann::json* value);

// Request bytes waiting in one stream's input queue, counted against that
// stream and its connection until the item holding them goes, however it goes.
class InputCharge {
 public:
  InputCharge() = default;
  InputCharge(std::shared_ptr<std::atomic<std::size_t>> stream, std::shared_ptr<std::atomic<std::size_t>> link,
              std::size_t bytes);
  InputCharge(InputCharge&& other) noexcept;
  InputCharge& operator=(InputCharge&&) = delete;
  ~InputCharge();

 private:
  std::shared_ptr<std::atomic<std::size_t>> stream_;
  std::shared_ptr<std::atomic<std::size_t>> link_;
  std::size_t bytes_ = 0;
};

// What a connection's streams may hold in their input queues: the relay
// cannot be paused, so a stream whose local server falls this far behind is
// given up instead of queueing without end.
class InputBudget {
 public:
  InputBudget(std::size_t per_stream, std::size_t per_link);
  // A charge of `bytes` for the stream, or nothing when it would pass either
  // bound; where nothing is queued yet, any one frame is taken.
  std::optional<InputCharge> charge(const std::shared_ptr<std::atomic<std::size_t>>& stream, std::size_t bytes);
  std::size_t queued() const { return link_->load(); }

 private:
  std::size_t per_stream_;
  std::size_t per_link_;
  std::shared_ptr<std::atomic<std::size_t>> link_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// What the link puts into a stream's input queue.
struct StreamData {
  std::string bytes;
  InputCharge charge;
};
struct StreamEndInput {};
struct StreamAbort {};
using StreamInput = std::variant<StreamData, StreamEndInput, StreamAbort>;

// A finished stream: its id and the serial of the entry it was started for,
// so that a finishing stream never removes a newer one under the same id.
struct FinishedStream {
  uint32_t stream_id = 0;
  uint64_t serial = 0;
};

using OutgoingSender = core::Sender<std::string>;
using FinishedSender = core::Sender<FinishedStream>;

// One row of the link's stream table.
struct StreamEntry {
  core::Sender<StreamInput> input;
  std::shared_ptr<std::atomic<bool>> paused;
  uint64_t serial = 0;
  // Bytes in the input queue, and the link's word that the stream fell too
  // far behind and is to end as failed.
  std::shared_ptr<std::atomic<std::size_t>> queued;
  std::shared_ptr<std::atomic<bool>> given_up;
};

}  // namespace kovra::tunnel
