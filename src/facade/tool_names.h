// Host-safe names for native tools. Hosts accept tool names of letters, digits, "_"
// and "-" only, and prefix them with the server's name (Claude Code writes
// "mcp__korvaxis__<tool>", Cursor allows 60 characters for both together), so a native
// tool is named by its operation name only when that fits ^[A-Za-z0-9_-]{1,48}$ and is
// no meta-tool's name; every other operation gets a derived name. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace facade {

inline constexpr std::size_t kMaxToolName = 48;
// The meta-tools' names: no native tool takes one of them.
inline constexpr std::string_view kMetaToolNames[] = {"searchOperations", "describeOperation", "callOperation",
                                                      "loadToolset", "unloadToolset"};

// Whether name can be a native tool's name as it is: 1 to 48 letters, digits, "_"
// and "-", and no meta-tool's name.
bool isHostSafeToolName(std::string_view name);

// The operation name with each run of other characters than letters, digits, "_" and
// "-" turned into one "_", and leading and trailing "_" dropped (may be empty).
std::string mappedToolName(std::string_view operation);

// 8 lower-case hex digits of a 32-bit FNV-1a hash of the bytes.
std::string nameHash(std::string_view operation);

// The tool name of each operation, parallel to operations, which must be sorted
// byte-wise (repeated names allowed; each copy gets the same tool name). Names that
// are host-safe as they are keep their name and are settled first; the others, in
// byte-wise order, take their mapped name unless it is empty, longer than 48, a
// meta-tool's name or taken, and otherwise its first 39 characters, "_" and the
// hash of the operation name. The outcome depends only on the set of names.
std::vector<std::string> nativeToolNames(const std::vector<std::string>& operations);

}  // namespace facade
