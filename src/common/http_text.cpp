/*
 * Classifies, escapes and reads small pieces of HTTP text without keeping any state between calls.
 * Escaping rests on one table, filled in at compile time, that holds a bit per request location
 * for each byte value, so a location's rule changes there and not in the loop that writes the
 * output. Origins come from libcurl's URL parser and end up in one normalised form, so two of them
 * can be compared as plain strings. A response header line is meant to lose its line end first and
 * be parsed as a status line after that, because the parser copies the rest of an HTTP/1 line as
 * it finds it.
 */
#include "common/http_text.h"

#include <array>
#include <tuple>

#include "common/curl.h"
#include "common/text.h"

namespace common {
namespace {

constexpr bool isTokenChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bit (1 << Location) is set where the location keeps the byte as it is.
constexpr std::array<std::uint8_t, 256> kKept = [] {
  std::array<std::uint8_t, 256> t{};
  constexpr auto bit = [](Location l) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(l)); };
  for (unsigned c = 0; c < 256; ++c) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    // Every byte gets the header bit, so escapeFor copies a header value through unchanged,
    // control bytes included.
    std::uint8_t kept = bit(Location::kHeader);
    if (unreserved) kept |= bit(Location::kQuery);
    // RFC 3986 pchar without "!'()*,;" (sub-delims that some servers split on).
    if (unreserved || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      kept |= bit(Location::kPathSegment);
    }
    // RFC 6265 cookie-octet, but "%", which starts an escape.
    if (c == 0x21 || (c >= 0x23 && c <= 0x2B && c != '%') || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
        (c >= 0x5D && c <= 0x7E)) {
      // The gaps between the ranges leave out the double quote, comma, semicolon and backslash;
      // space, the other controls and bytes from 0x7F up lie outside them.
      kept |= bit(Location::kCookie);
    }
    t[c] = kept;
  }
  return t;
}();

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// The comparison is case-sensitive, so "post" yields kNone.
MethodBody methodBody(std::string_view method) {
  if (method == "POST" || method == "PUT" || method == "PATCH") return MethodBody::kAlways;
  if (method == "DELETE") return MethodBody::kIfAny;
  return MethodBody::kNone;
}

// A URL without a scheme, such as "example.com/x", fails to parse and gives an empty origin. The
// flag admits schemes libcurl cannot transfer; with no default port known for them, they need an
// explicit one.
std::string urlOrigin(std::string_view url) {
  CurlURL u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  return curlURLOrigin(u);
}

std::string curlURLOrigin(const CurlURL& u) {
  std::string out;
  for (auto [part, flags, sep] : {std::tuple{CURLUPART_SCHEME, 0u, "://"}, std::tuple{CURLUPART_HOST, 0u, ":"},
                                  std::tuple{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT), ""}}) {
    char* text = nullptr;
    // One missing part discards the whole result, so callers see a full origin or an empty string,
    // not a fragment.
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || text == nullptr) return "";
    for (const char* c = text; *c != '\0'; ++c) out += asciiLower(*c);
    curl_free(text);
    out += sep;
  }
  return out;
}

void escapeFor(Location where, std::string_view s, std::string& out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(where));
  // The unsigned type matters: a byte from 0x80 up would be a negative table index as a signed
  // char. In a path segment "a b/c" becomes "a%20b%2Fc".
  for (unsigned char c : s) {
    if ((kKept[c] & bit) != 0) {
      out += static_cast<char>(c);
    } else if (c == ' ' && where == Location::kQuery) {
      // A literal plus has no query bit and goes out as %2B, so it stays distinct from a space.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

std::string escapeFor(Location where, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escapeFor(where, s, out);
  return out;
}


// The views point at string literals and stay valid for the whole program.
std::string_view standardReason(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The result is a view into the caller's buffer; the blank line that ends a header block comes
  // back empty.
  return line;
}

StatusLine parseStatusLine(std::string_view line) {
  StatusLine s;
  const std::size_t sp = line.find(' ');
  const std::string_view proto = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Reads at most three digits and stops at the first other character; with no digits the code
  // stays 0.
  for (std::size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    s.code = s.code * 10 + (rest[i] - '0');
  }
  // "HTTP/1.1 404 Nope" keeps "404 Nope", while "HTTP/2 404" is rebuilt as "404 Not Found". A code
  // without a usual phrase leaves a trailing space, as in "599 ".
  if (proto.substr(0, 7) == "HTTP/1." || proto == "HTTP/1") {
    s.text.assign(rest);
  } else {
    s.text = std::to_string(s.code);
    s.text += ' ';
    s.text += standardReason(s.code);
  }
  return s;
}

}  // namespace common
