// What the JSON readers build of a text's events: a Node, a nlohmann tree of
// either form, or nothing but one top-level string. Each sink takes scalars,
// strings (its own to move from), container starts, member keys and ends,
// in document order; inside core only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"

namespace kovra::json::detail {

// Builds a Node, keeping every member.
class NodeSink {
 public:
  Node root;

  bool scalar(std::nullptr_t) { return put(Node{}); }
  bool scalar(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool scalar(std::int64_t v) {
    Node n;
    n.kind = Node::Kind::Int;
    n.int_value = v;
    return put(std::move(n));
  }
  bool scalar(std::uint64_t v) {
    Node n;
    n.kind = Node::Kind::Uint;
    n.uint_value = v;
    return put(std::move(n));
  }
  bool scalar(double v) {
    Node n;
    n.kind = Node::Kind::Float;
    n.float_value = v;
    return put(std::move(n));
  }
  bool string(std::string&& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool start_object() { return open(Node::Kind::Object); }
  bool start_array() { return open(Node::Kind::Array); }
  bool key(std::string&& k) {
    stack_.back()->members.emplace_back(std::move(k), Node{});
    return true;
  }
  void end() { stack_.pop_back(); }

 private:
  std::vector<Node*> stack_;

  // Where the next value goes: the root, the open array, or the last key.
  Node* slot() {
    if (stack_.empty()) return &root;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool put(Node&& n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(Node::Kind kind) {
    Node* s = slot();
    s->kind = kind;
    stack_.push_back(s);
    return true;
  }
};

// Builds a nlohmann tree of type J directly. In the order-keeping form a key
// given twice keeps its first place and takes the last value; past a few
// members an object's keys are looked up through a hash of their places, so
// that a wide object costs no more than a long array.
template <class J>
class TreeSink {
 public:
  J root;

  template <class V>
  bool scalar(V v) {
    *slot() = J(v);
    return true;
  }
  bool string(std::string&& v) {
    *slot() = J(std::move(v));
    return true;
  }
  bool start_object() {
    J* s = slot();
    *s = J::object();
    stack_.push_back(Frame{s, s->template get_ptr<typename J::object_t*>(), nullptr});
    return true;
  }
  bool start_array() {
    J* s = slot();
    *s = J::array();
    stack_.push_back(Frame{s, nullptr, nullptr});
    return true;
  }
  bool key(std::string&& k) {
    Frame& f = stack_.back();
    if constexpr (kOrdered) {
      next_ = &member_of(f, std::move(k));
    } else {
      auto [it, fresh] = f.object->emplace(std::move(k), J());
      if (!fresh) it->second = J();
      next_ = &it->second;
    }
    return true;
  }
  void end() { stack_.pop_back(); }

 private:
  static constexpr bool kOrdered = std::is_same_v<J, Json>;
  static constexpr std::size_t kLinearMembers = 16;
  using Object = typename J::object_t;

  // Places of an ordered object's members, hashed by their keys.
  struct PlaceHash {
    const Object* object;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string>{}(object->begin()[i].first); }
  };
  struct PlaceEq {
    const Object* object;
    bool operator()(std::size_t a, std::size_t b) const { return object->begin()[a].first == object->begin()[b].first; }
  };
  using Places = std::unordered_set<std::size_t, PlaceHash, PlaceEq>;

  struct Frame {
    J* node;
    Object* object;  // none for an array
    std::unique_ptr<Places> places;
  };

  J& member_of(Frame& f, std::string&& k) {
    Object& members = *f.object;
    if (!f.places) {
      for (auto& member : members)
        if (member.first == k) return member.second = J();
      members.emplace_back(std::move(k), J());
      if (members.size() > kLinearMembers) {
        f.places = std::make_unique<Places>(members.size() * 2, PlaceHash{&members}, PlaceEq{&members});
        for (std::size_t i = 0; i < members.size(); ++i) f.places->insert(i);
      }
      return members.back().second;
    }
    members.emplace_back(std::move(k), J());
    const auto [at, fresh] = f.places->insert(members.size() - 1);
    if (fresh) return members.back().second;
    members.pop_back();
    return members.begin()[*at].second = J();
  }

  // Where the next value goes: the root, the open array, or the last key.
  J* slot() {
    if (stack_.empty()) return &root;
    Frame& top = stack_.back();
    if (!top.object) {
      top.node->emplace_back();
      return &top.node->back();
    }
    return next_;
  }

  std::vector<Frame> stack_;
  J* next_ = nullptr;
};

// Builds nothing: keeps the string value of the last top-level member `key`.
class TopLevelSink {
 public:
  explicit TopLevelSink(std::string_view key) : key_(key) {}
  std::optional<std::string> found;

  template <class V>
  bool scalar(V) {
    value(nullptr);
    return true;
  }
  bool string(std::string&& v) {
    value(&v);
    return true;
  }
  bool start_object() { return open(); }
  bool start_array() { return open(); }
  bool key(std::string&& k) {
    named_ = level_ == 1 && k == key_;
    return true;
  }
  void end() { --level_; }

 private:
  void value(std::string* text) {
    if (level_ != 1 || !named_) return;
    found = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
  }
  bool open() {
    value(nullptr);
    ++level_;
    return true;
  }

  std::string_view key_;
  std::size_t level_ = 0;
  bool named_ = false;
};

}  // namespace kovra::json::detail
