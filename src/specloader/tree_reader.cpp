// The tree reader: YAML events into a JSON tree.
#include "specloader/tree_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "specloader/json_events.h"
#include "specloader/parse.h"
#include "specloader/yaml_events.h"
#include "specloader/yaml_scalar.h"

namespace specloader {

using common::Error;
using common::Json;

namespace {

// Nodes that anchors and aliases may copy on top of the nodes the document spells
// out; more than that is an expansion attack, not a description.
constexpr std::size_t kCopyBudget = 1000000;
// The same for the text of scalars and keys: a few aliases of one long text copy
// as much as many aliases of small nodes.
constexpr std::size_t kCopyByteBudget = std::size_t{64} << 20;

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

std::string at(const yaml_mark_t& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

std::string_view viewOf(const yaml_char_t* p) {
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p));
}

// Copies a tree without recursion.
Json cloneTree(const Json& src) {
  Json out;
  std::vector<std::pair<const Json*, Json*>> jobs{{&src, &out}};
  while (!jobs.empty()) {
    auto [from, to] = jobs.back();
    jobs.pop_back();
    if (from->is_object()) {
      *to = Json(Json::value_t::object);
      auto& o = to->get_ref<Json::object_t&>();
      for (const auto& [k, v] : from->get_ref<const Json::object_t&>()) {
        auto it = o.emplace_hint(o.end(), k, nullptr);
        jobs.emplace_back(&v, &it->second);
      }
    } else if (from->is_array()) {
      const auto& src_a = from->get_ref<const Json::array_t&>();
      *to = Json(Json::value_t::array);
      auto& a = to->get_ref<Json::array_t&>();
      a.resize(src_a.size());  // no further growth, so element addresses stay valid
      for (std::size_t i = 0; i < src_a.size(); ++i) jobs.emplace_back(&src_a[i], &a[i]);
    } else {
      *to = *from;
    }
  }
  return out;
}

Json rawJson(const std::string& text) { return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end())); }

}  // namespace

// The fast paths' events: handle() reads the type, a scalar's text and style, and
// anchors, tags and marks, which the fast paths never set, so one event cleared once
// serves a whole reading and only those three change. The text is not copied.
bool TreeReader::handleNode(yaml_event_t& ev, yaml_event_type_t type, std::string_view text,
                            yaml_scalar_style_t style) {
  ev.type = type;
  if (type == YAML_SCALAR_EVENT) {
    ev.data.scalar.value = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
    ev.data.scalar.length = text.size();
    ev.data.scalar.style = style;
  }
  return handle(ev);
}

bool TreeReader::readJSON(std::string_view data, const unsigned char* (*more)(void*, const unsigned char*),
                          void* source) {
  JSONScanner scanner(data, more, source);
  yaml_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  auto emit = [&](yaml_event_type_t type, std::string_view text, yaml_scalar_style_t style) {
    return handleNode(ev, type, text, style);
  };
  // A collection inside raw text, or inside a skipped node, is read whole by the
  // scanner: the text and every check its events would give, without them.
  auto whole = [&](JSONScanner& s) -> int {
    if (stack_.empty()) return 0;
    Frame& f = stack_.back();
    if (f.kind != Kind::kRaw && f.kind != Kind::kSkip) return 0;
    if (stack_.size() >= common::kMaxJSONDepth) return -1;
    copy_.nodes = 0;
    copy_.bytes = 0;
    if (f.kind == Kind::kRaw) rawSeparator();
    if (!s.copyValue(f.kind == Kind::kRaw ? &raw_ : nullptr, copy_, common::kMaxJSONDepth - stack_.size())) return -1;
    direct_ += copy_.nodes;
    nodes_ += copy_.nodes;
    directBytes_ += copy_.bytes;
    bytes_ += copy_.bytes;
    valueDone();
    return 1;
  };
  // Marks are not tracked, so anything the tree cannot be written with is left to
  // libyaml too: its message names the place.
  return scanner.run(emit, whole) && unwritable_.empty();
}

bool TreeReader::readYAML(std::string_view data) {
  struct Sink {
    TreeReader* reader;
    yaml_event_t ev;
  } sink{this, {}};
  std::memset(&sink.ev, 0, sizeof sink.ev);
  auto emit = [](void* to, yaml_event_type_t type, std::string_view text, yaml_scalar_style_t style) {
    auto& s = *static_cast<Sink*>(to);
    return s.reader->handleNode(s.ev, type, text, style);
  };
  YAMLScanner scanner(data, emit, &sink);
  return scanner.run() && unwritable_.empty();
}

bool TreeReader::read(std::string_view data) {
  // Only white space: null. libyaml would reject a tab that starts a line.
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  int documents = 0;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser_, &ev)) return parserError();
    struct Guard {
      yaml_event_t* e;
      ~Guard() { yaml_event_delete(e); }
    } guard{&ev};
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        return true;
      case YAML_DOCUMENT_START_EVENT:
        ++documents;
        continue;
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        continue;
      default:
        break;
    }
    // Only the first document is read; the rest of the stream is still checked.
    if (documents > 1) continue;
    if (!handle(ev)) return false;
  }
}

bool TreeReader::parserError() {
  std::string m = "yaml: ";
  const char* problem = parser_.problem != nullptr ? parser_.problem : "unknown error";
  if (parser_.error == YAML_READER_ERROR) {
    m += problem;
    m += " at byte " + std::to_string(parser_.problem_offset);
    return fail(std::move(m));
  }
  m += at(parser_.problem_mark) + ": " + problem;
  if (parser_.context != nullptr) {
    m += std::string(" (") + parser_.context + " at " + at(parser_.context_mark) + ")";
  }
  return fail(std::move(m));
}

bool TreeReader::handle(const yaml_event_t& ev) {
  switch (ev.type) {
    case YAML_SCALAR_EVENT:
      return scalar(ev);
    case YAML_ALIAS_EVENT:
      return alias(ev);
    case YAML_SEQUENCE_START_EVENT:
      return open(ev, false, ev.data.sequence_start.anchor);
    case YAML_MAPPING_START_EVENT:
      return open(ev, true, ev.data.mapping_start.anchor);
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      return close();
    default:
      return true;
  }
}

// The scalar's value by its tag or, untagged, by its style and the core schema;
// nonString stays empty when the value is text.
bool TreeReader::classify(const yaml_event_t& ev, std::string_view text, std::optional<Json>& nonString) {
  const bool plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  const std::string_view tag = viewOf(ev.data.scalar.tag);
  if (!tag.empty() && tag.substr(0, kCoreTag.size()) == kCoreTag) {
    const std::string_view kind = tag.substr(kCoreTag.size());
    if (kind == "null") {
      nonString = Json(nullptr);
    } else if (kind == "bool") {
      nonString = corePlain(text);
      if (nonString && !nonString->is_boolean()) nonString.reset();
    } else if (kind == "int") {
      nonString = coreInt(text);
    } else if (kind == "float") {
      nonString = coreInt(text);
      if (nonString) {
        nonString = Json(nonString->get<double>());
      } else {
        nonString = coreFloat(text);
      }
    } else {
      return true;  // !!str, !!binary, !!timestamp and the rest stay text
    }
    if (!nonString) {
      return fail("yaml: " + at(ev.start_mark) + ": cannot decode " + common::quote(text) + " as !!" +
                  std::string(kind));
    }
  } else if (plain && tag != "!") {
    nonString = corePlain(text);
  }
  if (nonString && nonString->is_number_float() && !std::isfinite(nonString->get<double>())) {
    noteUnwritable("unsupported value " + common::formatTextDouble(nonString->get<double>()) + " at " +
                   at(ev.start_mark));
  }
  return true;
}

// The kind of the next node: a member value or a sequence element of the top frame.
Kind TreeReader::nextKind() const {
  if (stack_.empty()) return pruned_ ? Kind::kDoc : Kind::kFull;
  const Frame& f = stack_.back();
  if (f.kind == Kind::kFull || f.kind == Kind::kRaw || f.kind == Kind::kSkip) return f.kind;
  if (f.isMap) return f.next;
  return f.kind == Kind::kParamList ? Kind::kParam : Kind::kSkip;
}

// Before a value in a raw sequence: the comma between elements.
void TreeReader::rawSeparator() {
  Frame& f = stack_.back();
  if (f.kind != Kind::kRaw || f.isMap) return;
  if (!f.first) raw_ += ',';
  f.first = false;
}

// After a value inside a kRaw or kSkip mapping: the member is complete.
void TreeReader::valueDone() {
  Frame* f = top();
  if (f == nullptr || isTreeKind(f->kind) || !f->isMap) return;
  if (f->kind == Kind::kRaw) f->members.back().end = raw_.size();
  f->haveKey = false;
}

bool TreeReader::key(const yaml_event_t& ev, std::string_view text, bool& isString) {
  Frame& f = stack_.back();
  std::optional<Json> nonString;
  if (!classify(ev, text, nonString)) return false;
  isString = !nonString;
  if (nonString) {
    noteUnwritable("mapping key " + common::quote(text) + " at " + at(ev.start_mark) + " is not a string");
  }
  f.haveKey = true;
  f.keyMark = ev.start_mark;
  if (f.kind == Kind::kRaw) {
    if (!f.members.empty()) raw_ += ',';
    addMember(f, text, ev.start_mark.line);
    f.members.back().begin = raw_.size();
    common::encodeJSONString(raw_, text);
    raw_ += ':';
  } else if (f.kind == Kind::kSkip) {
    addMember(f, text, ev.start_mark.line);
  } else {
    int field = -1;
    f.next = memberKind(f.kind, text, field);
    if (records_ != nullptr) return records_->key(text, field);
    f.key.assign(text);
  }
  return true;
}

bool TreeReader::scalar(const yaml_event_t& ev) {
  const std::string_view text(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
  const yaml_char_t* anchor = ev.data.scalar.anchor;
  if (pruned_ && anchor != nullptr) return bailOut();
  ++direct_;
  ++nodes_;
  directBytes_ += text.size();
  bytes_ += text.size();
  if (expectingKey()) {
    bool isString = true;
    if (!key(ev, text, isString)) return false;
    if (anchor != nullptr) {
      Anchor a;
      a.value = isString ? Json(std::string(text)) : Json(nullptr);  // a non-string key stays one as an alias
      a.scalar = true;
      a.keyText = std::string(text);
      a.bytes = text.size();
      anchors_[std::string(viewOf(anchor))] = std::move(a);
    }
    return true;
  }
  std::optional<Json> nonString;
  if (!classify(ev, text, nonString)) return false;
  const Kind kind = nextKind();
  if (kind == Kind::kSkip) {
    if (!stack_.empty() && isTreeKind(stack_.back().kind)) {
      return records_ != nullptr ? placeRecord(true) : place(Json()) != nullptr;
    }
    valueDone();
    return true;
  }
  if (kind == Kind::kRaw) {
    std::string own;
    const bool region = isTreeKind(stack_.back().kind);
    std::string& out = region ? own : raw_;
    if (!region) rawSeparator();
    if (!nonString) {
      common::encodeJSONString(out, text);
    } else if (nonString->is_number_float() && !std::isfinite(nonString->get<double>())) {
      out += "null";  // already noted as unwritable
    } else {
      (void)common::encodeJSONTo(out, *nonString);
    }
    if (region && records_ != nullptr) {
      const bool taken = records_->rawField();
      if (taken) records_->rawText(own);
      return placeRecord(taken);
    }
    if (region) return place(rawJson(own)) != nullptr;
    valueDone();
    return true;
  }
  if (records_ != nullptr) {
    using Scalar = RecordBuilder::Scalar;
    const Scalar type = !nonString                ? Scalar::kText
                        : nonString->is_null()    ? Scalar::kNull
                        : nonString->is_boolean() ? (nonString->get<bool>() ? Scalar::kTrue : Scalar::kFalse)
                                                  : Scalar::kOther;
    return placeRecord(records_->scalar(kind, type, text));
  }
  Json value = nonString ? std::move(*nonString) : Json(std::string(text));
  if (anchor != nullptr) {
    Anchor a;
    a.value = value;
    a.scalar = true;
    a.keyText = value.is_string() ? value.get_ref<const std::string&>() : std::string(text);
    a.bytes = text.size();
    anchors_[std::string(viewOf(anchor))] = std::move(a);
  }
  return place(std::move(value)) != nullptr;
}

bool TreeReader::alias(const yaml_event_t& ev) {
  if (pruned_) return bailOut();
  const std::string name(viewOf(ev.data.alias.anchor));
  auto open = openAnchors_.find(name);
  if (open != openAnchors_.end() && open->second > 0) {
    return fail("yaml: " + at(ev.start_mark) + ": anchor '" + name + "' value contains itself");
  }
  auto it = anchors_.find(name);
  if (it == anchors_.end()) return fail("yaml: " + at(ev.start_mark) + ": unknown anchor '" + name + "' referenced");
  const Anchor& a = it->second;
  if (expectingKey()) {
    if (!a.scalar) return fail("yaml: " + at(ev.start_mark) + ": invalid map key: a collection");
    if (!charge(0, a.keyText.size(), ev.start_mark)) return false;
    bytes_ += a.keyText.size();
    Frame& f = stack_.back();
    if (!a.value.is_string()) {
      noteUnwritable("mapping key " + common::quote(a.keyText) + " at " + at(ev.start_mark) + " is not a string");
    }
    f.key = a.keyText;
    f.next = memberKind(f.kind, f.key);
    f.haveKey = true;
    f.keyMark = ev.start_mark;
    return true;
  }
  if (!charge(a.nodes, a.bytes, ev.start_mark)) return false;
  nodes_ += a.nodes;
  bytes_ += a.bytes;
  return place(a.scalar ? Json(a.value) : cloneTree(a.value)) != nullptr;
}

bool TreeReader::charge(std::size_t nodes, std::size_t bytes, const yaml_mark_t& mark) {
  copied_ += nodes;
  if (copied_ > kCopyBudget + direct_) return fail("yaml: " + at(mark) + ": document contains excessive aliasing");
  copiedBytes_ += bytes;
  if (copiedBytes_ > kCopyByteBudget + directBytes_) {
    return fail("yaml: " + at(mark) + ": document contains excessive aliasing: aliases copy more than " +
                std::to_string(kCopyByteBudget + directBytes_) + " bytes of text");
  }
  return true;
}

bool TreeReader::open(const yaml_event_t& ev, bool isMap, const yaml_char_t* anchor) {
  if (pruned_ && anchor != nullptr) return bailOut();
  if (expectingKey()) return fail("yaml: " + at(ev.start_mark) + ": invalid map key: a collection");
  if (stack_.size() >= common::kMaxJSONDepth) {
    return fail("yaml: " + at(ev.start_mark) + ": exceeded max depth of " + std::to_string(common::kMaxJSONDepth));
  }
  ++direct_;
  ++nodes_;
  Frame f;
  f.kind = nextKind();
  f.isMap = isMap;
  if (isMap && !isTreeKind(f.kind) && !spareMembers_.empty()) {
    f.members = std::move(spareMembers_.back());
    spareMembers_.pop_back();
  }
  const bool parentIsTree = stack_.empty() || isTreeKind(stack_.back().kind);
  if (f.kind == Kind::kRaw) {
    if (parentIsTree && records_ != nullptr) {
      f.rawRecord = records_->rawField();  // filled with the text when the node ends
      if (!placeRecord(f.rawRecord)) return false;
      raw_.clear();
    } else if (parentIsTree) {
      f.node = place(Json());  // filled with the text when the node ends
      if (f.node == nullptr) return false;
      raw_.clear();
    } else {
      rawSeparator();
    }
    f.rawStart = raw_.size();
    raw_ += isMap ? '{' : '[';
  } else if (f.kind == Kind::kSkip) {
    if (parentIsTree && !(records_ != nullptr ? placeRecord(true) : place(Json()) != nullptr)) return false;
  } else if (records_ != nullptr) {
    if (!placeRecord(records_->open(f.kind, isMap))) return false;
  } else {
    f.node = place(Json(isMap ? Json::value_t::object : Json::value_t::array));
    if (f.node == nullptr) return false;
  }
  if (anchor != nullptr) {
    f.anchor = std::string(viewOf(anchor));
    ++openAnchors_[f.anchor];
  }
  f.nodesAtStart = nodes_;
  f.bytesAtStart = bytes_;
  f.keysStart = keys_.size();
  stack_.push_back(std::move(f));
  return true;
}

void TreeReader::addMember(Frame& f, std::string_view key, std::size_t line) {
  RawMember& m = f.members.emplace_back();
  m.keyAt = keys_.size();
  m.keySize = key.size();
  m.line = line;
  keys_.append(key);
}

// Puts the members of a raw or skipped mapping in byte-wise order of their keys;
// false on a repeated key.
bool TreeReader::sortMembers(Frame& f) {
  const char* const keys = keys_.data();
  auto keyOf = [keys](const RawMember& m) { return std::string_view(keys + m.keyAt, m.keySize); };
  auto& ms = f.members;
  std::sort(ms.begin(), ms.end(), [&](const RawMember& a, const RawMember& b) { return keyOf(a) < keyOf(b); });
  for (std::size_t i = 1; i < ms.size(); ++i) {
    if (keyOf(ms[i - 1]) == keyOf(ms[i])) return duplicate(std::max(ms[i - 1].line, ms[i].line), keyOf(ms[i]));
  }
  return true;
}

// Ends a raw mapping: members in byte-wise order of their keys, repeats rejected.
bool TreeReader::closeRawMap(Frame& f) {
  const char* const keys = keys_.data();
  auto keyOf = [keys](const RawMember& m) { return std::string_view(keys + m.keyAt, m.keySize); };
  auto& ms = f.members;
  bool sorted = true;
  for (std::size_t i = 1; i < ms.size() && sorted; ++i) sorted = keyOf(ms[i - 1]) < keyOf(ms[i]);
  if (sorted) {
    raw_ += '}';
    return true;
  }
  if (!sortMembers(f)) return false;
  // The members in their new order, through a buffer kept from one mapping to the next.
  std::string& text = sortedText_;
  text.clear();
  text += '{';
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) text += ',';
    text.append(raw_, ms[i].begin, ms[i].end - ms[i].begin);
  }
  text += '}';
  raw_.replace(f.rawStart, std::string::npos, text);
  return true;
}

bool TreeReader::close() {
  if (stack_.empty()) return true;
  Frame& f = stack_.back();
  if (f.kind == Kind::kRaw) {
    if (f.isMap) {
      if (!closeRawMap(f)) return false;
    } else {
      raw_ += ']';
    }
    if (f.node != nullptr) {  // the outermost raw node
      *f.node = rawJson(raw_);
      raw_.clear();
    } else if (f.rawRecord) {
      records_->rawText(raw_);  // copied exactly sized; raw_ keeps its buffer for the next one
      raw_.clear();
    }
  } else if (f.kind == Kind::kSkip) {
    if (f.isMap && !sortMembers(f)) return false;
  } else if (records_ != nullptr) {
    records_->close();
  } else if (!f.anchor.empty()) {
    --openAnchors_[f.anchor];
    const std::size_t nodes = nodes_ - f.nodesAtStart + 1;
    const std::size_t bytes = bytes_ - f.bytesAtStart;
    if (!charge(nodes, bytes, parser_.mark)) return false;
    Anchor a;
    a.value = cloneTree(*f.node);
    a.nodes = nodes;
    a.bytes = bytes;
    anchors_[f.anchor] = std::move(a);
  }
  keys_.resize(f.keysStart);
  if (f.members.capacity() != 0) {
    f.members.clear();
    spareMembers_.push_back(std::move(f.members));
  }
  stack_.pop_back();
  valueDone();
  return true;
}

// Puts a value into the open tree container (or makes it the root) and returns
// where it now lives. Addresses stay valid while the value is the innermost open
// node.
Json* TreeReader::place(Json&& v) {
  Frame* f = top();
  if (f == nullptr) {
    root_ = std::move(v);
    return &root_;
  }
  if (!f->isMap) {
    auto& a = f->node->get_ref<Json::array_t&>();
    a.push_back(std::move(v));
    return &a.back();
  }
  auto& o = f->node->get_ref<Json::object_t&>();
  auto [it, inserted] = o.try_emplace(std::move(f->key), std::move(v));
  f->haveKey = false;
  if (!inserted) {
    duplicate(f->keyMark.line, f->key);
    return nullptr;
  }
  f->key.clear();
  return &it->second;
}

// The records counterpart of place(): the value went into the records (built) or the
// builder declined it; either way the open mapping's member is complete.
bool TreeReader::placeRecord(bool built) {
  Frame* f = top();
  if (f != nullptr && f->isMap) {
    f->haveKey = false;
    f->key.clear();
  }
  return built;
}

// Reads data into a tree; the error carries its outer message.
common::Result<void> readTree(std::string_view data, TreeReader& reader) {
  if (!reader.read(data)) return Error(reader.error()).wrap("parse spec");
  if (!reader.unwritable().empty()) return Error(reader.unwritable()).wrap("normalize spec");
  return {};
}

common::Result<std::string> normalizeSpec(std::string_view data, Reader how) {
  std::optional<TreeReader> reader;
  reader.emplace(false);
  bool read = how == Reader::kAuto && reader->readJSON(data);
  if (!read && how == Reader::kAuto) {
    reader.emplace(false);
    read = reader->readYAML(data);
  }
  if (!read) {
    reader.emplace(false);
    if (auto r = readTree(data, *reader); !r.ok()) return r.error();
  }
  auto text = common::encodeJSON(reader->root());
  if (!text.ok()) return text.error().wrap("normalize spec");
  return text;
}

bool jsonFastPathReads(std::string_view data) {
  TreeReader reader(true);
  return reader.readJSON(data);
}

bool yamlFastPathReads(std::string_view data) {
  TreeReader reader(true);
  return reader.readYAML(data);
}

}  // namespace specloader
