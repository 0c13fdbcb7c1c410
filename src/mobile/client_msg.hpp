// The phone's requests: one JSON object per text frame tagged by "type" (or
// an array read by position), decoded strictly into one of 53 kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace kovra::mobile {

enum class MsgKind : uint8_t {
  Hello,
  List,
  ListSessions,
  ListModels,
  ListQuota,
  ListDir,
  ListRoots,
  SearchFiles,
  AddProject,
  FsCreate,
  FsRename,
  FsDelete,
  FsCopy,
  FsMove,
  FsZip,
  FsUnzip,
  FsReadText,
  FsWriteText,
  FsWatch,
  FsUnwatch,
  History,
  OptimizePrompt,
  ReadFile,
  FsDownload,
  Attach,
  Detach,
  Serialize,
  Input,
  Image,
  Resize,
  New,
  Resume,
  Close,
  Answer,
  QueueAdd,
  QueueRemove,
  QueueClear,
  QueueSendNow,
  GitDiff,
  TunnelList,
  TunnelAdd,
  TunnelUpdate,
  TunnelRemove,
  TunnelToggle,
  TunnelSetMaster,
  RemoteList,
  RemoteStart,
  RemoteStop,
  RemoteNeedKey,
  RemoteInput,
  RemoteKey,
  RemoteAck,
  Ping,
};
inline constexpr std::size_t kKindCount = 53;

enum class FieldType : uint8_t {
  Text,     // a string; required
  OptText,  // a string or null; absent: none
  TextOr,   // a string; absent: ""
  Bool,     // required
  BoolOr,   // absent: false
  U8Or,
  U16,
  U32Or,
  U64,
  U64Or,
  OptU64,
  NumberOr,  // any number as f64; absent: 0
  TextList,  // array of strings; required
  Points,    // array of [x, y] number pairs; absent: empty
};

struct FieldSpec {
  std::string_view name;
  FieldType type;
};

struct KindShape {
  MsgKind kind;
  std::string_view tag;
  std::span<const FieldSpec> fields;
};

// The 53 kinds in declaration order.
std::span<const KindShape> kind_shapes();
const KindShape& shape_of(MsgKind kind);
std::string_view tag_of(MsgKind kind);

using Point = std::pair<double, double>;
using FieldValue =
    std::variant<std::monostate, std::string, bool, uint64_t, double, std::vector<std::string>, std::vector<Point>>;

// A decoded request: its kind and one value per field of the kind, in order.
struct ClientMsg {
  MsgKind kind = MsgKind::Ping;
  std::vector<FieldValue> values;

  // The field's value by name (the name must be one of the kind's fields).
  const FieldValue& at(std::string_view name) const;
  const std::string& text(std::string_view name) const;              // Text, TextOr
  std::optional<std::string> opt_text(std::string_view name) const;  // OptText
  bool flag(std::string_view name) const;                            // Bool, BoolOr
  uint64_t number(std::string_view name) const;                      // integer kinds
  std::optional<uint64_t> opt_number(std::string_view name) const;   // OptU64
  double real(std::string_view name) const;                          // NumberOr
  const std::vector<std::string>& texts(std::string_view name) const;
  const std::vector<Point>& points(std::string_view name) const;
};

// Decodes one frame's text; all or nothing. The failure names the reason.
Result<ClientMsg> client_msg_from_json(std::string_view text);

}  // namespace kovra::mobile
