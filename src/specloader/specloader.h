// Fetching the upstream OpenAPI document and turning its operations into tool specs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/request_shape.h"
#include "common/base_url.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/security.h"

namespace specloader {

// The component schemas of one document, held once and shared, read only, by the
// input schemas of all its operations. Texts have their references rewritten to
// "#/definitions/<name>". Each text's references are found once, with the same
// pattern and the same "anywhere in the text" rule as an operation's own part, so
// the definitions an operation carries are a walk over this reference graph.
// Immutable after construction; any number of threads may read it at once.
class Definitions {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // schemas: name -> rewritten text.
  explicit Definitions(std::map<std::string, std::string> schemas);
  Definitions(const Definitions&) = delete;
  Definitions& operator=(const Definitions&) = delete;

  std::size_t size() const { return names_.size(); }
  // Index order is byte-wise ascending name order.
  const std::string& name(std::size_t i) const { return names_[i]; }
  const std::string& text(std::size_t i) const { return texts_[i]; }
  // The index of the definition with exactly this name, or npos.
  std::size_t find(std::string_view name) const;

  // The definitions that text names through "#/definitions/<name>" matches, each once,
  // in ascending index order; names that no definition has are left out.
  std::vector<std::uint32_t> referencesOf(std::string_view text) const;
  // Every definition reachable from roots (which are included), ascending.
  std::vector<std::uint32_t> reach(const std::vector<std::uint32_t>& roots) const;

  // True when a reference to name resolves inside an operation's schema: the name is
  // a definition's and the reference pattern captures it whole (it is made only of
  // letters, digits, "_", "." and "-"). Any other name is never carried.
  bool carries(std::string_view name) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::string> texts_;
  // The references of definition i are edges_[edgeStart_[i] .. edgeStart_[i + 1]).
  std::vector<std::uint32_t> edgeStart_;
  std::vector<std::uint32_t> edges_;
};

// One operation's input schema. For an operation of a parsed document it holds only
// the operation's own part (the schema without "definitions": "allOf", "properties",
// "required", "type"), where the "definitions" member goes, and the definitions the
// own part names; the self-contained text, with every reachable definition carried,
// is produced on demand. A schema given whole as text (specs made by hand) holds just
// that text. Immutable; shared by the registry, native tools and running calls.
class OperationSchema {
 public:
  // A schema held as the given text, shown unchanged.
  static std::shared_ptr<const OperationSchema> FromText(std::string text);

  OperationSchema(std::string own, std::size_t definitionsAt, std::vector<std::uint32_t> roots,
                  std::shared_ptr<const Definitions> definitions);

  // The own part (compact JSON from our encoder), or the whole text.
  const std::string& Own() const { return own_; }
  // The shared definitions references resolve against; null for a schema held as text.
  const Definitions* Shared() const { return definitions_.get(); }
  // The definitions the own part names, ascending; the carried set is their reach.
  const std::vector<std::uint32_t>& Roots() const { return roots_; }
  // True for a schema built from a document: Text() is then compact valid JSON in
  // our encoding. False for a schema held as given text.
  bool Built() const { return built_; }

  // The self-contained JSON text; appended to out.
  void AppendText(std::string& out) const;
  std::string Text() const;

 private:
  std::string own_;
  std::size_t definitionsAt_ = 0;
  std::vector<std::uint32_t> roots_;  // ascending
  std::shared_ptr<const Definitions> definitions_;
  bool built_ = true;
};

// One API operation as a tool. A plain value, never changed once built.
struct ToolSpec {
  std::string Name;
  std::string Method;  // from a document GET, POST, PUT, PATCH or DELETE; by hand any token
  std::string Path;    // the path template exactly as the key in "paths"
  std::vector<std::string> Tags;
  std::string Description;
  std::shared_ptr<const OperationSchema> InputSchema;  // null reads as the empty text
  // How many bytes at the start of Description are the operation's summary alone,
  // trimmed, which combineDocs puts first; Summary() is that text.
  std::size_t SummaryLength = 0;
  // Where each argument goes and how the body is written: the one description of
  // the request the dispatcher sends. Parse sets it for every spec; a spec made by
  // hand must set one to be called.
  std::shared_ptr<const common::RequestShape> Shape;
  // Where the configured token goes, from the document's security; operations with
  // the same requirements share one. Null (specs made by hand): as a bearer token.
  std::shared_ptr<const common::OperationSecurity> Security;
  // The document's first servers entry, shared by its operations: as Parse reads it,
  // url is the entry's text with its variables' defaults; Source::resolve makes it a
  // usable base URL. Null when the document has none.
  std::shared_ptr<const common::BaseURL> Base;
  // The media types the operation's successful answers may come in that are files or
  // pictures rather than text (not text/*, JSON, XML, form data, JavaScript or YAML),
  // byte-wise ascending, each once; empty for most operations.
  std::vector<std::string> Answers;

  std::string_view Summary() const { return std::string_view(Description).substr(0, SummaryLength); }
};

// The self-contained input schema text of op ("" when it has none).
std::string InputSchemaText(const ToolSpec& op);

// What a document says of the API as a whole.
struct APIInfo {
  std::string Title;  // info.title; empty when absent or not text
};

// The result of one fetch.
struct Loader {
  std::vector<ToolSpec> Specs;
  std::string Raw;  // the response body exactly as read
};

// Fetching the document. The program reads through Source (source.h), which calls
// FetchURL; FetchFrom, FetchRaw and FetchInto read <baseURL>/openapi.json without
// credentials, for tests, the benchmarks and the reconciler's defaults.

// For tests and benchmarks: GET <baseURL without trailing "/">/openapi.json with a
// 5-second overall limit, then Parse.
common::Result<Loader> FetchFrom(const std::string& baseURL);

// For tests and the reconciler's default: the fetch part of FetchFrom, the body of the
// 200 response, or FetchFrom's errors.
common::Result<std::string> FetchRaw(const std::string& baseURL);

// A response's validators, sent back as If-None-Match / If-Modified-Since.
struct Validators {
  std::string etag;
  std::string lastModified;
};

// What a fetch gave: the body, or unchanged (a 304 answering the validators).
struct Fetched {
  bool unchanged = false;
  std::string body;
};

// Takes a document's bytes as they arrive, in place of the fetch's own buffer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The body of the final 200 response begins; announced is its Content-Length (0
  // when none is given), a hint that may be wrong.
  virtual void start(std::size_t announced) = 0;
  // The next bytes of that body. May throw (std::bad_alloc): the fetch then fails as
  // when its own buffer outgrows memory.
  virtual void chunk(std::string_view bytes) = 0;
};

// For tests and the reconciler's default: FetchRaw with the body given to sink as it
// arrives, and the same errors.
common::Result<void> FetchInto(const std::string& baseURL, BodySink& sink);

// The program's fetch (through Source). GET url exactly, with the limits of FetchRaw,
// redirects followed hop by hop (common::followHops). creds go with every hop whose origin
// is credentialOrigin (a "scheme://host:port" in lower case) and with no other. With
// validators, their values are sent (when set), a 304 is an unchanged answer, and a
// 200 replaces them with its own. Errors name the URL, cut to a bounded length.
// With a sink, the body of the final 200 response goes to it as it arrives instead
// of into the answer.
common::Result<Fetched> FetchURL(const std::string& url, const common::Credentials& creds,
                                 std::string_view credentialOrigin, Validators* validators,
                                 BodySink* sink = nullptr);

struct document;

// What a filter sees of one operation before its spec is made.
struct OperationFacts {
  std::string_view Name;    // as the spec will be named
  std::string_view Method;  // in capitals
  std::string_view Path;    // the key in "paths"
  const std::vector<std::string>& Tags;
};

// A document read into records whose specs are made later, on any one thread. What a
// pass reports at once is known already: the number of operations, and their names,
// repeats renamed (and logged) as Parse does.
class PendingSpecs {
 public:
  PendingSpecs();
  explicit PendingSpecs(document&& doc);
  ~PendingSpecs();
  PendingSpecs(PendingSpecs&&) noexcept;
  PendingSpecs& operator=(PendingSpecs&&) noexcept;

  std::size_t size() const { return names_.size(); }
  // Drops the operations keep refuses, before anything of their specs is made; the
  // others keep their names (a repeat stays renamed). Returns how many were dropped.
  std::size_t Keep(const std::function<bool(const OperationFacts&)>& keep);
  // The specs Parse gives for the document. The records are used up: a second call
  // gives none.
  common::Result<std::vector<ToolSpec>> Make();

 private:
  std::unique_ptr<document> doc_;
  std::vector<std::string> names_;  // of the operations kept
  std::vector<bool> dropped_;       // per operation, in the order specs are made; empty: none
};

// Reads a JSON or YAML OpenAPI document into tool specs, in path then method order.
common::Result<std::vector<ToolSpec>> Parse(std::string_view data);

// Parse for a caller that hands the bytes over: they are freed once read into the
// document's records, before the input schemas are built, which for a large
// document lowers the peak memory by its size. beforeRelease, if set, runs on this
// thread just before (for instance to join a thread that still reads the bytes).
// info, if set, receives what the document says of the API.
common::Result<std::vector<ToolSpec>> Parse(std::string&& data, const std::function<void()>& beforeRelease,
                                            APIInfo* info = nullptr);

// Parse up to the specs, which the result makes when asked; the bytes are freed as in
// Parse. Fails as Parse fails, except that the input schemas are not built yet.
common::Result<PendingSpecs> Prepare(std::string&& data, const std::function<void()>& beforeRelease,
                                     APIInfo* info = nullptr);

}  // namespace specloader
