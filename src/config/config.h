// The configuration: every environment variable of the program, read once at
// start-up into an immutable record.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "config/scope.h"

namespace config {

// Used when KORVAXIS_API_URL is unset or empty.
inline constexpr const char* kDefaultAPIBaseURL = "http://127.0.0.1:8787";

struct Config {
  // The upstream: KORVAXIS_API_URL, not trimmed. When it carries a password, the
  // user and password move to Credentials and the URL keeps neither.
  std::string APIBaseURL;
  // KORVAXIS_API_URL as log lines show it: as configured, its user part and the
  // values of its query written "***" (common::maskBaseURL).
  std::string ShownBaseURL;

  // Whether KORVAXIS_API_URL was given (set and not empty) rather than defaulted.
  bool APIURLGiven = false;

  // Where the description is read: KORVAXIS_SPEC_URL as given (an http:// or https://
  // URL, a file:// URL or a file path). Default: empty, <APIBaseURL>/openapi.json.
  std::string SpecSource;
  // SpecSource as log lines show it: a password in it written "***".
  std::string ShownSpecSource;

  // Credentials: KORVAXIS_API_TOKEN, KORVAXIS_API_HEADERS and the base URL's password.
  // Default: none.
  common::Credentials Credentials;

  // KORVAXIS_MAX_RESULT_BYTES: the most bytes of a call's result text. Default: 0,
  // results are not cut.
  std::size_t MaxResultBytes = 0;

  // Which operations are offered: KORVAXIS_INCLUDE, KORVAXIS_EXCLUDE and
  // KORVAXIS_READ_ONLY. Default: every operation.
  Scope OperationScope;

  // KORVAXIS_REFRESH: seconds between reads of the description; 0 reads it once.
  // Default: 10.
  int RefreshSeconds = 10;

  // KORVAXIS_FILES_DIR: the directory binary arguments may name files in and binary
  // answers are saved to, as an absolute path with every symbolic link resolved.
  // Default: empty, no file is read or written.
  std::string FilesDir;

  common::Result<void> Validate() const;
};

// How a variable is looked up: its value, or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment (getenv).
std::optional<std::string> processEnvironment(std::string_view name);

// Reads every variable through env. An unset or empty KORVAXIS_API_URL gives the
// default base URL. Every bad value is reported, in one error whose parts are joined
// by "; ", each naming the variable and the line or member, never the value.
common::Result<Config> Load(const Lookup& env = processEnvironment);

// The value of KORVAXIS_MAX_RESULT_BYTES: unset (null) or empty gives 0; otherwise a
// whole number of bytes from 1 to 2^40, digits only.
common::Result<std::size_t> ParseMaxResultBytes(const char* value);

// The value of KORVAXIS_FILES_DIR: unset (null) or empty gives ""; otherwise the
// directory it names, made absolute with symbolic links resolved. Anything but an
// existing directory is an error.
common::Result<std::string> ParseFilesDir(const char* value);

}  // namespace config
