#include "remote/avcc.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace kovra::remote {

namespace {

// The length of the start code at `pos` (3 or 4), or 0.
size_t start_code_at(std::string_view b, size_t pos) {
  if (pos + 3 <= b.size() && b[pos] == 0 && b[pos + 1] == 0 && b[pos + 2] == 1) return 3;
  if (pos + 4 <= b.size() && b[pos] == 0 && b[pos + 1] == 0 && b[pos + 2] == 0 && b[pos + 3] == 1) return 4;
  return 0;
}

uint8_t nal_type(std::string_view unit) {
  return static_cast<uint8_t>(unit[0]) & 0x1F;
}

void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_be16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

uint32_t be32(std::string_view b, size_t pos) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[pos])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[pos + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[pos + 2])) << 8 | static_cast<uint8_t>(b[pos + 3]);
}

// Length-prefixed units; a zero length or a unit past the end stops the walk
// and the rest counts as one unit without its length.
struct Walk {
  std::vector<std::string_view> units;
  std::optional<std::string_view> rest;
};

Walk walk_length_prefixed(std::string_view b) {
  Walk w;
  size_t pos = 0;
  while (b.size() - pos >= 4) {
    const uint32_t len = be32(b, pos);
    if (len == 0 || len > b.size() - pos - 4) break;
    w.units.push_back(b.substr(pos + 4, len));
    pos += 4 + len;
  }
  if (pos < b.size()) w.rest = b.substr(pos);
  return w;
}

}  // namespace

std::vector<std::string_view> split_annexb(std::string_view b) {
  std::vector<std::string_view> units;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < b.size()) {
    if (size_t sc = start_code_at(b, pos)) {
      if (start != std::string_view::npos && pos > start) units.push_back(b.substr(start, pos - start));
      pos += sc;
      start = pos;
    } else {
      ++pos;
    }
  }
  if (start != std::string_view::npos && start < b.size()) units.push_back(b.substr(start));
  return units;
}

Result<std::string> avcc_from_parameter_sets(std::string_view blob) {
  if (blob.empty()) return fail("H.264 参数集为空");
  std::string_view sps, pps;
  if (start_code_at(blob, 0)) {
    for (auto unit : split_annexb(blob)) {
      if (nal_type(unit) == 7) sps = unit;
      if (nal_type(unit) == 8) pps = unit;
    }
  } else {
    auto walk = walk_length_prefixed(blob);
    for (auto unit : walk.units) {
      if (nal_type(unit) == 7) sps = unit;
      if (nal_type(unit) == 8) pps = unit;
    }
    if (walk.rest && !walk.rest->empty()) {
      if (nal_type(*walk.rest) == 7) sps = *walk.rest;
      if (nal_type(*walk.rest) == 8 && pps.empty()) pps = *walk.rest;
    }
  }
  if (sps.size() <= 3 || pps.empty() || sps.size() > 0xFFFF || pps.size() > 0xFFFF)
    return fail(fmt::format("SPS/PPS 解析失败（blob {} 字节）", blob.size()));
  std::string out;
  out.push_back(1);
  out.append(sps.substr(1, 3));
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xE1));
  put_be16(out, static_cast<uint16_t>(sps.size()));
  out.append(sps);
  out.push_back(1);
  put_be16(out, static_cast<uint16_t>(pps.size()));
  out.append(pps);
  return out;
}

Result<std::string> annexb_to_avcc(std::string_view packet) {
  // A start code and one byte of header at least.
  if (packet.size() < 5) return fail(fmt::format("H.264 输出过短（{} 字节）", packet.size()));
  if (!start_code_at(packet, 0)) return fail("H.264 输出缺少起始码");
  auto units = split_annexb(packet);
  if (units.empty()) return fail("H.264 输出没有 NAL 单元");
  std::string out;
  out.reserve(packet.size() + 4 * units.size());
  for (auto unit : units) {
    put_be32(out, static_cast<uint32_t>(unit.size()));
    out.append(unit);
  }
  return out;
}

}  // namespace kovra::remote
