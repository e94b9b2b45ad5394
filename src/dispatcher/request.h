// Building the HTTP request of one operation call from the operation's request shape
// and the call's arguments: no I/O but opening the files binary arguments name (read
// only while the request is sent), so that the bytes can be checked in table tests.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/request_shape.h"
#include "common/result.h"
#include "dispatcher/internal.h"

namespace dispatcher {

// The request for args (an object; anything else counts as empty) sent to baseURL.
// The body is written to body, which the request points at and which must outlive
// it. Errors are the tool result texts: "missing required path parameter …",
// "encode args: …", "build request: …".
// baseQuery (the base URL's own query, without "?") goes first in the query. A
// secretQueryName takes its sorted place among the pairs with an empty value, in
// place of any argument pairs of that name; querySecretAt marks where the value goes
// on the wire. filesDir is KORVAXIS_FILES_DIR ("" when unset), where binary
// arguments may name files; a refused binary argument fails with "argument …: …".
common::Result<HttpRequest> buildRequest(const common::RequestShape& shape, const common::Json& args,
                                         std::string_view baseURL, std::string& body, std::string_view baseQuery = {},
                                         std::string_view secretQueryName = {}, const std::string& filesDir = {});

// Refuses a path argument whose text in the path is "." or ".." or holds such a
// segment between "/" (also written with %2e, either case): a server that
// normalises the path would take the request out of the operation's path. The error
// names the argument.
common::Result<void> checkPathSegments(const common::RequestShape& shape, const common::Json& args);

}  // namespace dispatcher
