// The OpenAPI document records that operation extraction and input-schema building
// read. Raw-JSON fields hold the member's value as compact JSON text in the system's
// encoding (members sorted, our escaping); an absent member leaves them empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "specloader/specloader.h"

namespace specloader {

// Text that many records may hold alike: on the largest documents a parameter's
// description and schema repeat across thousands of operations. The reading holds
// each distinct text once (textPool) and the records share it. One pointer wide, as
// Microsoft Graph's beta description has some 300,000 of them. Immutable.
class sharedText {
 public:
  sharedText() = default;
  // Implicit: records are also filled with plain text.
  sharedText(std::string s) : node_(s.empty() ? nullptr : new node{{1}, std::move(s)}) {}
  sharedText(const char* s) : sharedText(std::string(s)) {}
  sharedText(const sharedText& o) noexcept : node_(o.node_) {
    if (node_ != nullptr) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  sharedText(sharedText&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  sharedText& operator=(sharedText o) noexcept {
    std::swap(node_, o.node_);
    return *this;
  }
  ~sharedText() {
    if (node_ != nullptr && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
  }

  const std::string& str() const { return node_ != nullptr ? node_->text : noText(); }
  operator const std::string&() const { return str(); }
  bool empty() const { return node_ == nullptr || node_->text.empty(); }
  // The same for texts a pool handed out alike; other equal texts may differ.
  const void* id() const { return node_; }
  friend bool operator==(const sharedText& a, std::string_view b) { return std::string_view(a.str()) == b; }

 private:
  struct node {
    std::atomic<std::uint32_t> refs;
    std::string text;
  };
  static const std::string& noText() {
    static const std::string none;
    return none;
  }
  node* node_ = nullptr;
};

// Hands out one sharedText per distinct text. Not thread-safe: one per reading.
class textPool {
 public:
  sharedText intern(std::string_view text);

 private:
  std::unordered_map<std::string_view, sharedText> texts_;  // keys view the values
};

struct parameter {
  sharedText Ref;  // "$ref"
  std::string Name;
  sharedText In;
  bool Required = false;
  sharedText Description;
  sharedText Schema;  // raw JSON
  sharedText Style;    // raw JSON
  sharedText Explode;  // raw JSON
};

struct mediaType {
  std::string Schema;    // raw JSON
  std::string Encoding;  // raw JSON
};

struct requestBody {
  std::string Ref;  // "$ref"
  std::map<std::string, mediaType> Content;
  std::string Required;  // raw JSON
};

// A successful answer of an operation (a "2XX" or "default" member of its
// "responses"), as far as it is read: the reference it is given by, and the media
// types of its content that are not text-like (binaryMediaType), byte-wise
// ascending. Schemas and the rest of it are never read.
struct response {
  std::string Ref;  // "$ref"
  std::vector<std::string> Binary;
  bool empty() const { return Ref.empty() && Binary.empty(); }
};

struct operation {
  std::string OperationID;
  std::string Summary;
  std::string Description;
  std::vector<std::string> Tags;
  std::vector<parameter> Parameters;
  std::optional<requestBody> RequestBody;
  sharedText CodegenBodyName;  // "x-codegen-request-body-name", raw JSON
  sharedText BodyName;         // "x-body-name", raw JSON
  sharedText Security;  // raw JSON; empty when absent, "[]" when declared empty
  // The successful answers (recordedStatus) that are not empty, by status: most
  // operations answer in JSON alone and keep none.
  std::map<std::string, response> Responses;
  bool AnswersSuccess = false;  // a "2XX" status is declared (so "default" is not used)
};

struct pathItem {
  std::vector<parameter> Parameters;
  // Each held apart: an operation record is large, and most path items have one or
  // two of the five.
  std::unique_ptr<operation> Get, Post, Put, Patch, Delete;
};

// The HTTP methods a path item holds operations for, in the order their tools are
// made: the method as sent, the path item's field, and the member that keeps it.
struct Method {
  std::string_view name;
  std::string_view field;
  std::unique_ptr<operation> pathItem::*op;
};
inline constexpr Method kMethods[] = {{"GET", "get", &pathItem::Get},
                                      {"POST", "post", &pathItem::Post},
                                      {"PUT", "put", &pathItem::Put},
                                      {"PATCH", "patch", &pathItem::Patch},
                                      {"DELETE", "delete", &pathItem::Delete}};

struct components {
  std::map<std::string, std::string> Schemas;  // name -> raw JSON
  std::map<std::string, parameter> Parameters;
  std::map<std::string, requestBody> RequestBodies;  // "requestBodies"
  std::map<std::string, response> Responses;  // "responses", each read as an operation's
  std::string SecuritySchemes;  // "securitySchemes", raw JSON
};

struct document {
  std::map<std::string, pathItem> Paths;
  components Components;
  std::string Info;  // raw JSON
  std::string Security;  // raw JSON; the requirements of operations without their own
  std::string Servers;   // raw JSON
};

}  // namespace specloader
