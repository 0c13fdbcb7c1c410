#include "mobile/client_msg.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/json.hpp"

namespace kovra::mobile {

namespace {

using T = FieldType;
using K = MsgKind;

constexpr FieldSpec kHello[] = {{"token", T::Text}, {"kind", T::OptText}, {"link", T::OptText}};
constexpr FieldSpec kProjectPath[] = {{"projectPath", T::Text}};
constexpr FieldSpec kPath[] = {{"path", T::Text}};
constexpr FieldSpec kSearch[] = {{"root", T::Text}, {"query", T::Text}};
constexpr FieldSpec kCreate[] = {{"path", T::Text}, {"isDir", T::Bool}};
constexpr FieldSpec kRename[] = {{"path", T::Text}, {"newName", T::Text}};
constexpr FieldSpec kSrcDest[] = {{"src", T::Text}, {"destDir", T::Text}};
constexpr FieldSpec kZip[] = {{"paths", T::TextList}, {"dest", T::Text}};
constexpr FieldSpec kUnzip[] = {{"path", T::Text}, {"destDir", T::Text}};
constexpr FieldSpec kWrite[] = {{"path", T::Text}, {"content", T::Text}, {"expectedMtimeMs", T::U64Or}};
constexpr FieldSpec kHistory[] = {{"projectPath", T::Text}, {"sessionId", T::Text}, {"reqId", T::TextOr}};
constexpr FieldSpec kOptimize[] = {{"reqId", T::TextOr},    {"raw", T::Text},        {"context", T::TextOr},
                                   {"feedback", T::TextOr}, {"previous", T::TextOr}, {"model", T::TextOr}};
constexpr FieldSpec kDownload[] = {{"path", T::Text}, {"reqId", T::TextOr}};
constexpr FieldSpec kTab[] = {{"tabId", T::Text}};
constexpr FieldSpec kInput[] = {{"tabId", T::Text}, {"data", T::Text}};
constexpr FieldSpec kImage[] = {{"tabId", T::Text}, {"name", T::TextOr}, {"data", T::Text}};
constexpr FieldSpec kResize[] = {{"tabId", T::Text}, {"cols", T::U16}, {"rows", T::U16}};
constexpr FieldSpec kNew[] = {{"projectPath", T::Text}, {"model", T::TextOr},          {"effort", T::TextOr},
                              {"mode", T::TextOr},      {"permissionMode", T::TextOr}, {"extraArgs", T::TextOr}};
constexpr FieldSpec kResume[] = {
    {"projectPath", T::Text}, {"sessionId", T::Text}, {"mode", T::TextOr}, {"permissionMode", T::TextOr}};
constexpr FieldSpec kAnswer[] = {{"tabId", T::Text}, {"promptId", T::TextOr}, {"choice", T::Text}};
constexpr FieldSpec kQueueAdd[] = {{"tabId", T::Text}, {"text", T::Text}, {"sendAt", T::OptU64}};
constexpr FieldSpec kQueueRemove[] = {{"tabId", T::Text}, {"index", T::U64}};
constexpr FieldSpec kGitDiff[] = {{"tabId", T::TextOr}, {"projectPath", T::TextOr}, {"reqId", T::TextOr}};
constexpr FieldSpec kTunnelAdd[] = {{"subdomain", T::Text}, {"localPort", T::U16}};
constexpr FieldSpec kTunnelUpdate[] = {{"id", T::Text}, {"subdomain", T::Text}, {"localPort", T::U16}};
constexpr FieldSpec kId[] = {{"id", T::Text}};
constexpr FieldSpec kToggle[] = {{"id", T::Text}, {"enabled", T::Bool}};
constexpr FieldSpec kMaster[] = {{"enabled", T::Bool}};
constexpr FieldSpec kRemoteStart[] = {
    {"hwnd", T::U64}, {"quality", T::TextOr}, {"link", T::OptText}, {"h264", T::BoolOr}};
constexpr FieldSpec kRemoteInput[] = {{"kind", T::Text}, {"x", T::NumberOr},  {"y", T::NumberOr}, {"fw", T::U32Or},
                                      {"fh", T::U32Or},  {"dy", T::NumberOr}, {"mods", T::U8Or},  {"pts", T::Points}};
constexpr FieldSpec kRemoteKey[] = {{"kind", T::Text}, {"text", T::TextOr}, {"key", T::TextOr}, {"mods", T::U8Or}};
constexpr FieldSpec kRemoteAck[] = {{"fps", T::U32Or}, {"seq", T::U64Or}};

constexpr std::span<const FieldSpec> kNone{};

const std::array<KindShape, kKindCount> kSpecs = {{
    {K::Hello, "hello", kHello},
    {K::List, "list", kNone},
    {K::ListSessions, "listSessions", kProjectPath},
    {K::ListModels, "listModels", kNone},
    {K::ListQuota, "listQuota", kNone},
    {K::ListDir, "listDir", kPath},
    {K::ListRoots, "listRoots", kNone},
    {K::SearchFiles, "searchFiles", kSearch},
    {K::AddProject, "addProject", kPath},
    {K::FsCreate, "fsCreate", kCreate},
    {K::FsRename, "fsRename", kRename},
    {K::FsDelete, "fsDelete", kPath},
    {K::FsCopy, "fsCopy", kSrcDest},
    {K::FsMove, "fsMove", kSrcDest},
    {K::FsZip, "fsZip", kZip},
    {K::FsUnzip, "fsUnzip", kUnzip},
    {K::FsReadText, "fsReadText", kPath},
    {K::FsWriteText, "fsWriteText", kWrite},
    {K::FsWatch, "fsWatch", kPath},
    {K::FsUnwatch, "fsUnwatch", kNone},
    {K::History, "history", kHistory},
    {K::OptimizePrompt, "optimizePrompt", kOptimize},
    {K::ReadFile, "readFile", kPath},
    {K::FsDownload, "fsDownload", kDownload},
    {K::Attach, "attach", kTab},
    {K::Detach, "detach", kTab},
    {K::Serialize, "serialize", kTab},
    {K::Input, "input", kInput},
    {K::Image, "image", kImage},
    {K::Resize, "resize", kResize},
    {K::New, "new", kNew},
    {K::Resume, "resume", kResume},
    {K::Close, "close", kTab},
    {K::Answer, "answer", kAnswer},
    {K::QueueAdd, "queueAdd", kQueueAdd},
    {K::QueueRemove, "queueRemove", kQueueRemove},
    {K::QueueClear, "queueClear", kTab},
    {K::QueueSendNow, "queueSendNow", kTab},
    {K::GitDiff, "gitDiff", kGitDiff},
    {K::TunnelList, "tunnelList", kNone},
    {K::TunnelAdd, "tunnelAdd", kTunnelAdd},
    {K::TunnelUpdate, "tunnelUpdate", kTunnelUpdate},
    {K::TunnelRemove, "tunnelRemove", kId},
    {K::TunnelToggle, "tunnelToggle", kToggle},
    {K::TunnelSetMaster, "tunnelSetMaster", kMaster},
    {K::RemoteList, "remoteList", kNone},
    {K::RemoteStart, "remoteStart", kRemoteStart},
    {K::RemoteStop, "remoteStop", kNone},
    {K::RemoteNeedKey, "remoteNeedKey", kNone},
    {K::RemoteInput, "remoteInput", kRemoteInput},
    {K::RemoteKey, "remoteKey", kRemoteKey},
    {K::RemoteAck, "remoteAck", kRemoteAck},
    {K::Ping, "ping", kNone},
}};

// A request nests at most 127 levels. The largest real one in values is a
// drag of a page that stalled: three values a point, some hundreds of points.
// The lengths of texts are the socket's to bound.
constexpr json::Bounds kRequestBounds{.values = 4096, .depth = 127};

Result<uint64_t> read_uint(const json::Node& n, uint64_t max, std::string_view field) {
  if (n.kind != json::Node::Kind::Uint || n.uint_value > max)
    return fail(fmt::format("invalid value for `{}`: expected an integer up to {}", field, max));
  return n.uint_value;
}

Result<FieldValue> read_value(const FieldSpec& f, const json::Node& n) {
  const auto wrong = [&](std::string_view expected) {
    return fail(fmt::format("invalid type for `{}`: {}, expected {}", f.name, json::describe(n), expected));
  };
  switch (f.type) {
    case T::Text:
    case T::TextOr:
      if (!n.is_string()) return wrong("a string");
      return FieldValue(n.text);
    case T::OptText:
      if (n.is_null()) return FieldValue();
      if (!n.is_string()) return wrong("a string or null");
      return FieldValue(n.text);
    case T::Bool:
    case T::BoolOr:
      if (n.kind != json::Node::Kind::Bool) return wrong("a boolean");
      return FieldValue(n.boolean);
    case T::U8Or:
      return FieldValue(KOVRA_TRY(read_uint(n, 0xFF, f.name)));
    case T::U16:
      return FieldValue(KOVRA_TRY(read_uint(n, 0xFFFF, f.name)));
    case T::U32Or:
      return FieldValue(KOVRA_TRY(read_uint(n, 0xFFFFFFFFu, f.name)));
    case T::U64:
    case T::U64Or:
      return FieldValue(KOVRA_TRY(read_uint(n, std::numeric_limits<uint64_t>::max(), f.name)));
    case T::OptU64:
      if (n.is_null()) return FieldValue();
      return FieldValue(KOVRA_TRY(read_uint(n, std::numeric_limits<uint64_t>::max(), f.name)));
    case T::NumberOr: {
      auto v = json::Codec<double>::read(n, json::Context{});
      if (!v) return wrong("a number");
      return FieldValue(*v);
    }
    case T::TextList: {
      if (!n.is_array()) return wrong("an array of strings");
      std::vector<std::string> out;
      for (const auto& item : n.items) {
        if (!item.is_string()) return wrong("an array of strings");
        out.push_back(item.text);
      }
      return FieldValue(std::move(out));
    }
    case T::Points: {
      if (!n.is_array()) return wrong("an array of points");
      std::vector<Point> out;
      for (const auto& item : n.items) {
        if (!item.is_array() || item.items.size() != 2) return wrong("an array of [x, y] points");
        auto x = json::Codec<double>::read(item.items[0], json::Context{});
        auto y = json::Codec<double>::read(item.items[1], json::Context{});
        if (!x || !y) return wrong("an array of [x, y] points");
        out.emplace_back(*x, *y);
      }
      return FieldValue(std::move(out));
    }
  }
  return wrong("a value");
}

// The value of a field that was not given, or a refusal.
Result<FieldValue> absent_value(const FieldSpec& f) {
  switch (f.type) {
    case T::Text:
    case T::Bool:
    case T::TextList:
    case T::U16:
    case T::U64:
      return fail(fmt::format("missing field `{}`", f.name));
    case T::OptText:
    case T::OptU64:
      return FieldValue();
    case T::TextOr:
      return FieldValue(std::string());
    case T::BoolOr:
      return FieldValue(false);
    case T::U8Or:
    case T::U32Or:
    case T::U64Or:
      return FieldValue(uint64_t{0});
    case T::NumberOr:
      return FieldValue(0.0);
    case T::Points:
      return FieldValue(std::vector<Point>());
  }
  return fail("missing field");
}

Result<const KindShape*> tag_shape(const json::Node& n) {
  if (!n.is_string()) return fail(fmt::format("invalid type for `type`: {}, expected a string", json::describe(n)));
  for (const auto& s : kSpecs)
    if (s.tag == n.text) return &s;
  return fail(fmt::format("unknown variant `{}`", n.text));
}

Result<ClientMsg> from_object(const json::Node& root) {
  const KindShape* shape = nullptr;
  std::vector<const json::Node::Member*> kept;
  for (const auto& m : root.members) {
    if (m.first == "type") {
      if (shape) return fail("duplicate field `type`");
      shape = KOVRA_TRY(tag_shape(m.second));
    } else {
      kept.push_back(&m);
    }
  }
  if (!shape) return fail("missing field `type`");
  ClientMsg msg{shape->kind, {}};
  std::vector<std::optional<FieldValue>> seen(shape->fields.size());
  for (const auto* m : kept) {
    for (std::size_t i = 0; i < shape->fields.size(); ++i) {
      if (shape->fields[i].name != m->first) continue;
      if (seen[i]) return fail(fmt::format("duplicate field `{}`", m->first));
      seen[i] = KOVRA_TRY(read_value(shape->fields[i], m->second));
      break;
    }
  }
  for (std::size_t i = 0; i < shape->fields.size(); ++i)
    msg.values.push_back(seen[i] ? std::move(*seen[i]) : KOVRA_TRY(absent_value(shape->fields[i])));
  return msg;
}

Result<ClientMsg> from_array(const json::Node& root) {
  if (root.items.empty()) return fail("empty array");
  const KindShape* shape = KOVRA_TRY(tag_shape(root.items[0]));
  if (root.items.size() - 1 > shape->fields.size())
    return fail(
        fmt::format("invalid length {}, expected at most {} elements", root.items.size(), shape->fields.size() + 1));
  ClientMsg msg{shape->kind, {}};
  for (std::size_t i = 0; i < shape->fields.size(); ++i) {
    if (i + 1 < root.items.size())
      msg.values.push_back(KOVRA_TRY(read_value(shape->fields[i], root.items[i + 1])));
    else
      msg.values.push_back(KOVRA_TRY(absent_value(shape->fields[i])));
  }
  return msg;
}

template <class V>
const V& get_as(const ClientMsg& m, std::string_view name) {
  static const V empty{};
  const auto* v = std::get_if<V>(&m.at(name));
  return v ? *v : empty;
}

}  // namespace

std::span<const KindShape> kind_shapes() {
  return kSpecs;
}
const KindShape& shape_of(MsgKind kind) {
  return kSpecs[static_cast<std::size_t>(kind)];
}
std::string_view tag_of(MsgKind kind) {
  return shape_of(kind).tag;
}

const FieldValue& ClientMsg::at(std::string_view name) const {
  static const FieldValue none;
  const auto fields = shape_of(kind).fields;
  for (std::size_t i = 0; i < fields.size() && i < values.size(); ++i)
    if (fields[i].name == name) return values[i];
  return none;
}
const std::string& ClientMsg::text(std::string_view name) const {
  return get_as<std::string>(*this, name);
}
std::optional<std::string> ClientMsg::opt_text(std::string_view name) const {
  const auto* v = std::get_if<std::string>(&at(name));
  return v ? std::optional<std::string>(*v) : std::nullopt;
}
bool ClientMsg::flag(std::string_view name) const {
  return get_as<bool>(*this, name);
}
uint64_t ClientMsg::number(std::string_view name) const {
  return get_as<uint64_t>(*this, name);
}
std::optional<uint64_t> ClientMsg::opt_number(std::string_view name) const {
  const auto* v = std::get_if<uint64_t>(&at(name));
  return v ? std::optional<uint64_t>(*v) : std::nullopt;
}
double ClientMsg::real(std::string_view name) const {
  return get_as<double>(*this, name);
}
const std::vector<std::string>& ClientMsg::texts(std::string_view name) const {
  return get_as<std::vector<std::string>>(*this, name);
}
const std::vector<Point>& ClientMsg::points(std::string_view name) const {
  return get_as<std::vector<Point>>(*this, name);
}

Result<ClientMsg> client_msg_from_json(std::string_view text) {
  auto root = json::read_node(text, kRequestBounds);
  if (!root) return fail(std::move(root).error());
  if (root->is_object()) return from_object(*root);
  if (root->is_array()) return from_array(*root);
  return fail(fmt::format("invalid type: {}, expected a request object or array", json::describe(*root)));
}

}  // namespace kovra::mobile
