// Room for texts of megabytes: Microsoft Graph's descriptions make response bodies,
// schema texts and answers of that size.
#pragma once

#include <cstddef>
#include <string>

namespace common {

// Reserves room for n more bytes in s. Room of a few megabytes or more is a fresh
// mapping, and on virtual machines the first write to each of its 4 KiB pages costs
// more than writing the bytes; such room is marked for transparent huge pages, which
// take it in a few faults (ignored where the kernel lacks them).
void reserveLarge(std::string& s, std::size_t n);

}  // namespace common
