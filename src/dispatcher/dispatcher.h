// Turns one operation call into one HTTP request and the response into a tool result.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/base_url.h"
#include "common/json.h"
#include "common/request_shape.h"
#include "common/secret.h"
#include "common/security.h"
#include "common/tool_result.h"

namespace dispatcher {

// What shapes a binary answer besides the response: the operation's name, which a
// saved file and an embedded one are named after when the answer names no file, and
// whether the client takes audio content items.
struct Answering {
  std::string_view operation;
  bool audio = false;
};

// Immutable after construction; Dispatch may run on many threads at once, each thread
// reusing its own connection.
class Dispatcher {
 public:
  // baseURL has every trailing "/" removed; a query in it ("?key=K") goes first in the
  // query of every request. timeout is the overall limit per request.
  // credentials go with each request to the base URL's scheme, host and port. With
  // baseFromDocument, calls go to the base URL each operation brings from its document
  // instead of baseURL. filesDir (KORVAXIS_FILES_DIR, absolute, links resolved) is the
  // directory binary arguments may read files from and binary answers are saved to;
  // empty: no file is read or written.
  explicit Dispatcher(std::string_view baseURL, std::chrono::seconds timeout = std::chrono::seconds(600),
                      common::Credentials credentials = {}, bool baseFromDocument = false,
                      std::string filesDir = {});

  // Sends one call of the operation whose request shape the spec loader worked out,
  // with the placement of the configured token and, when calls go where the document
  // says, the document's base URL. Never fails at the protocol level: every outcome
  // is a tool result. args is the (coerced) argument object; anything that is not an
  // object counts as empty. A binary answer becomes a picture, a sound, a saved file
  // or an embedded one, as answering allows (answer.h).
  common::ToolResult Dispatch(const common::Context& ctx, const common::RequestShape& shape, const common::Json& args,
                              const common::OperationSecurity* security = nullptr,
                              const common::BaseURL* base = nullptr, const Answering& answering = {}) const;

  const std::string& baseURL() const { return baseURL_; }

  // The variable whose configured value a parameter of this location and name gets
  // in place of an argument ("KORVAXIS_API_TOKEN", "KORVAXIS_API_HEADERS"), or empty
  // when the caller's argument is what goes.
  std::string_view credentialFor(const common::OperationSecurity* security, common::ParamIn in,
                                 std::string_view name) const;

 private:
  std::string baseURL_;    // without its query
  std::string baseQuery_;  // after "?"; empty when none
  std::string baseOrigin_;  // common::urlOrigin(baseURL_)
  std::chrono::seconds timeout_;
  common::Credentials credentials_;
  bool baseFromDocument_ = false;
  std::string filesDir_;
};

// True when the lower-cased content type contains "json".
bool isJSON(std::string_view contentType);

}  // namespace dispatcher
