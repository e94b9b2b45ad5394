// Request bodies: one encoder per body form, chosen by the form the spec loader
// picked when the document was read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/request_shape.h"
#include "common/result.h"
#include "dispatcher/binary.h"

namespace dispatcher {

// The arguments a body is made of, in byte-wise name order: for the whole-body forms
// the one argument that holds it.
using BodyMembers = std::vector<std::pair<std::string_view, const common::Json*>>;

struct EncodedBody {
  bool present = false;  // false: the request has no body
  std::string contentType;
  std::string bytes;            // the body, but for the files' bytes, which join it as it is sent
  std::vector<BodyFile> files;  // in the order of their places in bytes
};

// Encodes members in the body's form. Fails with "encode args: …" when a value has no
// encoding (a non-finite number in JSON), and with "argument …: …" when a binary
// argument is refused (binary.h); filesDir is KORVAXIS_FILES_DIR, "" when unset.
common::Result<EncodedBody> encodeBody(const common::BodyShape& body, const BodyMembers& members,
                                       const std::string& filesDir = {});

}  // namespace dispatcher
