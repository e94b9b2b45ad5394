// Parameter references that point anywhere in the document by JSON pointer: into
// another operation's or path item's parameters, or into the component parameters
// with the pointer written percent-encoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "specloader/document.h"

namespace specloader {

// The reference tokens of a same-document reference ("#/a/b~1c"): the fragment is
// percent-decoded, as a URI fragment is, and then read as a JSON pointer ("~1" is "/",
// "~0" is "~"). False for a reference to another document, a malformed escape, or a
// fragment that is no pointer.
bool pointerTokens(std::string_view ref, std::vector<std::string>& tokens);

// Replaces each parameter whose "$ref" points into "#/paths/…", or is percent-encoded,
// by a copy of its target (references are followed a few hops). Plain references into
// "#/components/parameters/" are left for declaredParams; references that lead nowhere
// stay as written.
void resolveParamRefs(document& doc);

}  // namespace specloader
