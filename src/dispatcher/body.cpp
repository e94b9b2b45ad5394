// The body encoders, one per body form, in a table indexed by the form.
#include "dispatcher/body.h"

#include <algorithm>
#include <array>
#include <random>

#include "common/text.h"
#include "dispatcher/binary.h"
#include "dispatcher/serialize.h"

namespace dispatcher {

namespace {

using common::BodyForm;
using common::BodyShape;
using common::Json;

using Encoder = common::Result<void> (*)(const BodyShape&, const BodyMembers&, const std::string& filesDir,
                                         EncodedBody&);

common::Result<void> encodeNone(const BodyShape&, const BodyMembers&, const std::string&, EncodedBody&) { return {}; }

// The members as one JSON object. They are in byte-wise order already, so they are
// encoded in place rather than copied into a new object.
common::Result<void> encodeJSONObject(const BodyShape& shape, const BodyMembers& members, const std::string&,
                                      EncodedBody& out) {
  if (members.empty()) return {};
  out.bytes += '{';
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.bytes += ',';
    first = false;
    common::encodeJSONString(out.bytes, name);
    out.bytes += ':';
    auto r = common::encodeJSONTo(out.bytes, *value);
    if (!r.ok()) return common::Error(r.error().message()).wrap("encode args");
  }
  out.bytes += '}';
  out.present = true;
  out.contentType = shape.contentType;
  return {};
}

// The one member as the whole body.
common::Result<void> encodeWholeJSON(const BodyShape& shape, const BodyMembers& members, const std::string&,
                                     EncodedBody& out) {
  if (members.empty()) return {};
  auto r = common::encodeJSONTo(out.bytes, *members.front().second);
  if (!r.ok()) return common::Error(r.error().message()).wrap("encode args");
  out.present = true;
  out.contentType = shape.contentType;
  return {};
}

common::Result<void> encodeWholeText(const BodyShape& shape, const BodyMembers& members, const std::string&,
                                     EncodedBody& out) {
  if (members.empty()) return {};
  const Json& v = *members.front().second;
  out.bytes = v.is_string() ? v.get_ref<const std::string&>() : valueText(v);
  out.present = true;
  out.contentType = shape.contentType;
  return {};
}

// XML is text: sent as it stands, with the declared XML type.
common::Result<void> encodeWholeXML(const BodyShape& shape, const BodyMembers& members, const std::string& filesDir,
                                    EncodedBody& out) {
  return encodeWholeText(shape, members, filesDir, out);
}

// The one member's bytes (a file's read while the body is sent).
common::Result<void> encodeWholeBinary(const BodyShape& shape, const BodyMembers& members, const std::string& filesDir,
                                       EncodedBody& out) {
  if (members.empty() || members.front().second->is_null()) return {};
  auto value = BinaryValue::Of(members.front().first, *members.front().second, filesDir);
  if (!value.ok()) return value.error();
  auto type = binaryType(members.front().first, value.value().contentType(), shape.contentType, shape.binary);
  if (!type.ok()) return type.error();
  value.value().appendTo(out.bytes, out.files);
  out.present = true;
  out.contentType = std::move(type).value();
  return {};
}

// The media types a multipart part's "encoding" names, split at ",".
std::vector<std::string> splitTypes(std::string_view list) {
  std::vector<std::string> out;
  for (std::size_t from = 0; from < list.size();) {
    const std::size_t end = std::min(list.find(',', from), list.size());
    const std::string_view one = common::trimSpace(list.substr(from, end - from));
    if (!one.empty()) out.emplace_back(one);
    from = end + 1;
  }
  return out;
}

const common::PropertyEncoding* encodingOf(const BodyShape& shape, std::string_view name) {
  auto it = std::lower_bound(shape.encodings.begin(), shape.encodings.end(), name,
                             [](const common::PropertyEncoding& e, std::string_view n) { return e.name < n; });
  return it != shape.encodings.end() && it->name == name ? &*it : nullptr;
}

// A form value in the bracket form Rails-style APIs read: objects as name[member],
// arrays inside objects indexed as name[0]; a top-level array repeats its name for
// each scalar element unless indexed is set (style deepObject). Walked with an explicit stack, so deep values cost no call
// depth; pairs come out in member and element order.
void bracketPairs(std::string_view name, const Json& v, bool indexed, std::vector<Pair>& out) {
  struct Item {
    std::string key;  // escaped
    const Json* value;
    bool top;
  };
  std::vector<Item> stack;
  stack.push_back({escapeFor(Location::kQuery, name), &v, !indexed});
  std::vector<Item> children;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const Json& value = *item.value;
    if (value.is_null()) continue;
    if (!value.is_array() && !value.is_object()) {
      out.push_back({std::string(), std::move(item.key), escapeFor(Location::kQuery, valueText(value))});
      continue;
    }
    children.clear();
    if (value.is_array()) {
      const auto& elements = value.get_ref<const Json::array_t&>();
      for (std::size_t i = 0; i < elements.size(); ++i) {
        const bool repeat = item.top && !elements[i].is_array() && !elements[i].is_object();
        children.push_back({repeat ? item.key : item.key + '[' + std::to_string(i) + ']', &elements[i], false});
      }
    } else {
      for (const auto& [member, mv] : value.get_ref<const Json::object_t&>()) {
        std::string key = item.key;
        key += '[';
        escapeFor(Location::kQuery, member, key);
        key += ']';
        children.push_back({std::move(key), &mv, false});
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
}

common::Result<void> encodeForm(const BodyShape& shape, const BodyMembers& members, const std::string&,
                                EncodedBody& out) {
  std::vector<Pair> pairs;
  for (const auto& [name, value] : members) {
    const common::PropertyEncoding* enc = encodingOf(shape, name);
    const bool styled = enc != nullptr && enc->hasStyle;
    if (styled && enc->style != common::ParamStyle::kDeepObject) {
      styledPairs(common::ParamShape{std::string(name), common::ParamIn::kQuery, enc->style, enc->explode}, *value,
                  Location::kQuery, pairs);
    } else {
      bracketPairs(name, *value, styled, pairs);
    }
  }
  if (members.empty()) return {};
  for (const Pair& p : pairs) {
    if (!out.bytes.empty()) out.bytes += '&';
    out.bytes += p.name;
    out.bytes += '=';
    out.bytes += p.value;
  }
  out.present = true;
  out.contentType = shape.contentType;
  return {};
}

// A fresh boundary per body: 32 random letters and digits, which no part will hold.
std::string newBoundary() {
  constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string b = "korvaxis-";
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  for (int i = 0; i < 32; ++i) b += kChars[pick(rng)];
  return b;
}

// A field name in a Content-Disposition header, escaped the way browsers do.
void appendQuotedName(std::string& out, std::string_view name) {
  out += '"';
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  out += '"';
}

// One part per member: a string as text, a binary property's bytes as a file (named
// by the argument, else by the property), anything else as its compact JSON. Every
// binary argument is checked before the first part is written.
common::Result<void> encodeMultipart(const BodyShape& shape, const BodyMembers& members, const std::string& filesDir,
                                     EncodedBody& out) {
  std::vector<BinaryValue> files;
  std::size_t size = 0, bytes = 0;  // of the whole body (headers roughly), of its binary parts
  for (const auto& [name, value] : members) {
    const bool binary = std::binary_search(shape.binary.begin(), shape.binary.end(), name) &&
                        (value->is_string() || value->is_object());
    size += 256 + name.size();
    if (!binary) {
      if (value->is_string()) size += value->get_ref<const std::string&>().size();
      continue;
    }
    auto checked = BinaryValue::Of(name, *value, filesDir);
    if (!checked.ok()) return checked.error();
    bytes += checked.value().size();
    if (bytes > kMaxBinaryBytes) {
      return common::Error("argument " + common::quote(name) + ": the body's files and bytes come to " +
                           std::to_string(bytes) + " bytes with it, over the " + std::to_string(kMaxBinaryBytes >> 20) +
                           " MiB limit");
    }
    if (!checked.value().fromFile()) size += checked.value().size();
    files.push_back(std::move(checked).value());
  }
  out.bytes.reserve(size);  // room for the parts, files' bytes aside, which join as it is sent
  const std::string boundary = newBoundary();
  auto file = files.begin();
  for (const auto& [name, value] : members) {
    if (value->is_null()) continue;
    const common::PropertyEncoding* enc = encodingOf(shape, name);
    const bool binary = std::binary_search(shape.binary.begin(), shape.binary.end(), name) &&
                        (value->is_string() || value->is_object());
    out.bytes += "--";
    out.bytes += boundary;
    out.bytes += "\r\nContent-Disposition: form-data; name=";
    appendQuotedName(out.bytes, name);
    std::string partType;
    if (binary) {
      out.bytes += "; filename=";
      appendQuotedName(out.bytes, file->filename().empty() ? name : std::string_view(file->filename()));
      const std::string_view declared = enc != nullptr ? std::string_view(enc->contentType) : std::string_view();
      auto type = binaryType(name, file->contentType(), declared, splitTypes(declared));
      if (!type.ok()) return type.error();
      partType = std::move(type).value();
    }
    std::string_view type;
    if (binary) {
      type = partType;
    } else if (enc != nullptr && !enc->contentType.empty()) {
      type = enc->contentType;
    } else if (!value->is_string()) {
      type = "application/json";
    }
    if (!type.empty()) {
      out.bytes += "\r\nContent-Type: ";
      out.bytes += type;
    }
    out.bytes += "\r\n\r\n";
    if (binary) {
      (file++)->appendTo(out.bytes, out.files);
    } else if (value->is_string()) {
      out.bytes += value->get_ref<const std::string&>();
    } else {
      auto r = common::encodeJSONTo(out.bytes, *value);
      if (!r.ok()) return common::Error(r.error().message()).wrap("encode args");
    }
    out.bytes += "\r\n";
  }
  if (out.bytes.empty()) return {};
  out.bytes += "--";
  out.bytes += boundary;
  out.bytes += "--\r\n";
  out.present = true;
  out.contentType = shape.contentType + "; boundary=" + boundary;
  return {};
}

// Indexed by BodyForm.
constexpr std::array<Encoder, 8> kEncoders = {encodeNone,      encodeJSONObject, encodeForm,     encodeMultipart,
                                              encodeWholeJSON, encodeWholeText,  encodeWholeXML, encodeWholeBinary};
static_assert(static_cast<std::size_t>(BodyForm::kWholeBinary) + 1 == kEncoders.size());

}  // namespace

common::Result<EncodedBody> encodeBody(const BodyShape& body, const BodyMembers& members, const std::string& filesDir) {
  EncodedBody out;
  auto r = kEncoders[static_cast<std::size_t>(body.form)](body, members, filesDir, out);
  if (!r.ok()) return r.error();
  return out;
}

}  // namespace dispatcher
