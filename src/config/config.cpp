/*
 * Builds the configuration record from variables fetched through a lookup function, so the process
 * environment is only the default source. Load settles the base URL first, and a fault there
 * returns at once; the later readers each add their messages to one shared list, which becomes a
 * single error at the end. Passwords, the token and header values go into Credentials, while
 * separate shown copies of the URLs are kept for display. Messages written here name the variable
 * and a position but do not quote the value.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/http_text.h"
#include "common/json.h"
#include "common/text.h"

namespace config {
namespace {

// A value that cannot end or split a header line: no CR, LF or NUL.
bool isHeaderValue(std::string_view s) {
  // The length 3 is needed: without it the view would end at the NUL and that character would not
  // be searched for.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Drops spaces and tabs only, so a CR has to be removed by the caller. The result is a view into
// s.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Moves a password in the base URL's user information into c.Credentials: the URL
// keeps neither user nor password, and the shown URL writes the password "***".
void splitPassword(Config& c) {
  const std::string& url = c.APIBaseURL;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return;
  const std::size_t start = scheme + 3;
  // The authority ends at the first "/", "?" or "#", so an "@" in the path or query is not taken
  // for the end of the user information.
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // The last "@" is the separator, which keeps a password with an unescaped "@" whole.
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return;
  const std::size_t colon = url.find(':', start);
  // A user without a password leaves the URL as it is; a colon after the "@" belongs to the port.
  if (colon == std::string::npos || colon > at) return;
  c.Credentials.user = common::percentDecoded(std::string_view(url).substr(start, colon - start));
  c.Credentials.password.emplace(common::percentDecoded(std::string_view(url).substr(colon + 1, at - colon - 1)));
  c.ShownBaseURL = url.substr(0, colon + 1) + "***" + url.substr(at);
  // Must come last: url aliases this field, and start, colon and at are offsets into the old text.
  c.APIBaseURL = url.substr(0, start) + url.substr(at + 1);
}

// KORVAXIS_API_TOKEN: blanks and line breaks around it are dropped (a token read from
// a file ends in one); inside, it must be a header value.
void readToken(const std::optional<std::string>& v, Config& c, std::vector<std::string>& errors) {
  if (!v) return;
  std::string_view t = *v;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n')) {
    t.remove_prefix(1);
  }
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
    t.remove_suffix(1);
  }
  // A token of blanks alone counts as none and is no error.
  if (t.empty()) return;
  if (!isHeaderValue(t)) {
    errors.emplace_back("KORVAXIS_API_TOKEN: holds a line break or NUL");
    return;
  }
  c.Credentials.token.emplace(std::string(t));
}

void addHeader(std::string_view where, std::string_view name, std::string_view value, Config& c,
               std::vector<std::string>& errors) {
  if (!common::isToken(name)) {  // RFC 9110's field-name
    errors.push_back("KORVAXIS_API_HEADERS " + std::string(where) + ": name is not an HTTP token");
  } else if (!isHeaderValue(value)) {
    errors.push_back("KORVAXIS_API_HEADERS " + std::string(where) + ": value holds CR, LF or NUL");
  } else {
    c.Credentials.headers.push_back({std::string(name), common::Secret(std::string(value))});
  }
}

// KORVAXIS_API_HEADERS: "Name: value" lines (blank lines skipped; a value may hold
// commas and colons), or, when the text begins with "{", a JSON object of names to
// text values.
void readHeaders(const std::optional<std::string>& v, Config& c, std::vector<std::string>& errors) {
  if (!v) return;
  const std::string_view text = *v;
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return;
  if (text[first] == '{') {
    auto parsed = common::parseJSON(text);
    // The reader's message may quote the text, so it is not passed on.
    if (!parsed.ok() || !parsed.value().is_object()) {
      errors.emplace_back("KORVAXIS_API_HEADERS: not a valid JSON object");
      return;
    }
    // Refused members are counted too, so the number in a message is the member's position in the
    // iteration.
    std::size_t n = 0;
    for (const auto& [name, value] : parsed.value().items()) {
      const std::string where = "member " + std::to_string(++n);
      if (!value.is_string()) {
        errors.push_back("KORVAXIS_API_HEADERS " + where + ": value is not a JSON string");
        continue;
      }
      addHeader(where, name, value.get_ref<const std::string&>(), c, errors);
    }
    return;
  }
  std::size_t lineNo = 0;
  // With "<=" a text that ends in a line feed gives one last empty line, which is skipped below.
  // After the last line pos is size + 1, which ends the loop.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Counted before blank lines are skipped, so messages give the line number as the user sees
    // it.
    ++lineNo;
    // With CRLF line ends the CR would otherwise stay in the value and make isHeaderValue refuse
    // it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimBlanks(line).empty()) continue;
    const std::string where = "line " + std::to_string(lineNo);
    // The first colon separates: "B: x:y" gives the name "B" and the value "x:y".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      errors.push_back("KORVAXIS_API_HEADERS " + where + ": no \":\" between name and value");
      continue;
    }
    addHeader(where, trimBlanks(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)), c, errors);
  }
}

// KORVAXIS_SPEC_URL: an http(s) or file URL, or a path; unset or empty: none.
void readSpecSource(const std::optional<std::string>& v, Config& c, std::vector<std::string>& errors) {
  if (!v || v->empty()) return;
  // SpecSource keeps the text as given, password included; only ShownSpecSource is masked.
  c.SpecSource = *v;
  c.ShownSpecSource = *v;
  const auto startsWith = [&v](std::string_view prefix) { return common::asciiStartsWithFold(*v, prefix); };
  if (startsWith("http://") || startsWith("https://")) {
    // Its password, if any, is shown as "***" (libcurl reads it from the URL).
    Config shown;
    // A scratch Config lets splitPassword do the masking without touching the base URL's
    // credentials in c.
    shown.APIBaseURL = *v;
    shown.ShownBaseURL = *v;
    splitPassword(shown);
    c.ShownSpecSource = shown.ShownBaseURL;
  } else if (startsWith("file://")) {
    const std::size_t slash = v->find('/', 7);
    const std::string host = v->substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    if (slash == std::string::npos || !(host.empty() || host == "localhost")) {
      errors.emplace_back("KORVAXIS_SPEC_URL: a file:// URL names a local path (file:///path)");
    }
  } else if (v->find("://") != std::string::npos) {
    errors.emplace_back("KORVAXIS_SPEC_URL: only http://, https:// and file:// URLs and file paths are read");
  }
}

// KORVAXIS_INCLUDE, KORVAXIS_EXCLUDE, KORVAXIS_READ_ONLY and KORVAXIS_REFRESH.
void readScope(const Lookup& env, Config& c, std::vector<std::string>& errors) {
  // The pointers lead to the lists inside c. An unset variable or a failed parse leaves its list
  // as it was.
  for (const auto& [name, list] : {std::pair{"KORVAXIS_INCLUDE", &c.OperationScope.include},
                                   std::pair{"KORVAXIS_EXCLUDE", &c.OperationScope.exclude}}) {
    const std::optional<std::string> v = env(name);
    if (!v) continue;
    if (auto r = ParseSelectors(name, *v); r.ok()) {
      *list = std::move(r.value());
    } else {
      errors.push_back(r.error().message());
    }
  }
  const std::optional<std::string> readOnly = env("KORVAXIS_READ_ONLY");
  // A null pointer tells the parser that the variable is unset; readOnly must outlive the call,
  // since c_str() points into it.
  if (auto r = ParseReadOnly(readOnly ? readOnly->c_str() : nullptr); r.ok()) {
    c.OperationScope.readOnly = r.value();
  } else {
    errors.push_back(r.error().message());
  }
  const std::optional<std::string> refresh = env("KORVAXIS_REFRESH");
  if (auto r = ParseRefresh(refresh ? refresh->c_str() : nullptr); r.ok()) {
    c.RefreshSeconds = r.value();
  } else {
    errors.push_back(r.error().message());
  }
}

}  // namespace

// The name is copied because getenv needs a terminating NUL, which a string_view does not promise.
// The value is copied because a later change of the environment may overwrite it.
std::optional<std::string> processEnvironment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

common::Result<void> Config::Validate() const {
  if (APIBaseURL.empty()) return common::Error("KORVAXIS_API_URL must not be empty");
  return {};
}

common::Result<Config> Load(const Lookup& env) {
  Config c;
  std::optional<std::string> url = env("KORVAXIS_API_URL");
  // Must be set before the next line moves the text out of url.
  c.APIURLGiven = url && !url->empty();
  c.APIBaseURL = c.APIURLGiven ? std::move(*url) : std::string(kDefaultAPIBaseURL);
  // Set before splitPassword, which replaces it only when there is a password, and masked only
  // after that.
  c.ShownBaseURL = c.APIBaseURL;
  splitPassword(c);
  c.ShownBaseURL = common::maskBaseURL(c.ShownBaseURL, c.ShownBaseURL);
  if (auto r = c.Validate(); !r.ok()) return r.error();
  // A fragment never reaches a server: calls and the document fetch would go to paths
  // that silently lose their text after "#".
  if (c.APIBaseURL.find('#') != std::string::npos) {
    return common::Error("KORVAXIS_API_URL must not hold a fragment (the part from \"#\")");
  }

  std::vector<std::string> errors;
  readSpecSource(env("KORVAXIS_SPEC_URL"), c, errors);
  readToken(env("KORVAXIS_API_TOKEN"), c, errors);
  readHeaders(env("KORVAXIS_API_HEADERS"), c, errors);
  std::optional<std::string> cap = env("KORVAXIS_MAX_RESULT_BYTES");
  if (auto r = ParseMaxResultBytes(cap ? cap->c_str() : nullptr); r.ok()) {
    c.MaxResultBytes = r.value();
  } else {
    errors.push_back(r.error().message());
  }
  readScope(env, c, errors);
  std::optional<std::string> files = env("KORVAXIS_FILES_DIR");
  if (auto r = ParseFilesDir(files ? files->c_str() : nullptr); r.ok()) {
    c.FilesDir = std::move(r.value());
  } else {
    errors.push_back(r.error().message());
  }
  // Everything has been read by now, so one start shows all the faults collected in the list.
  if (!errors.empty()) {
    std::string all;
    for (const std::string& e : errors) {
      if (!all.empty()) all += "; ";
      all += e;
    }
    return common::Error(std::move(all));
  }
  return c;
}

common::Result<std::size_t> ParseMaxResultBytes(const char* value) {
  constexpr std::size_t kMax = std::size_t{1} << 40;
  if (value == nullptr || *value == '\0') return std::size_t{0};
  std::size_t n = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    // Testing n before the multiplication keeps it from overflowing: n is at most 2^40 there, and
    // ten times that fits in 64 bits. A bad character sets n to 0, so it shares the error below
    // with a plain "0".
    if (*p < '0' || *p > '9' || n > kMax) {
      n = 0;
      break;
    }
    n = n * 10 + static_cast<std::size_t>(*p - '0');
  }
  if (n == 0 || n > kMax) {
    return common::Error("KORVAXIS_MAX_RESULT_BYTES must be a whole number of bytes from 1 to 1099511627776");
  }
  return n;
}

common::Result<std::string> ParseFilesDir(const char* value) {
  if (value == nullptr || *value == '\0') return std::string();
  // With a null buffer realpath allocates the result, which has to be released with free once it
  // is copied.
  char* resolved = ::realpath(value, nullptr);
  if (resolved == nullptr) return common::Error("KORVAXIS_FILES_DIR must name an existing directory");
  std::string dir(resolved);
  std::free(resolved);
  struct stat st {};
  // realpath also succeeds for ordinary files, so the type needs its own check.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return common::Error("KORVAXIS_FILES_DIR must name an existing directory");
  }
  return dir;
}

}  // namespace config
