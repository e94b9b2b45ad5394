// Pieces of HTTP text that the document fetch, the dispatcher, the configuration and
// the spec loader share: tokens, origins, percent-escaping by place, and the header
// lines both transfers read from libcurl's header callback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The usual reason phrase for a status code, empty when the code has none.
std::string_view standardReason(long code);

// RFC 9110's token: one or more of A-Z a-z 0-9 and !#$%&'*+-.^_`|~. Header names,
// methods and cookie names are tokens.
bool isToken(std::string_view s);

// What a request with this method does with a body. The request builder writes one
// from the leftover arguments for every method but kNone; the transfer sends
// "Content-Length: 0" for an empty one only where it is kAlways.
enum class MethodBody : std::uint8_t {
  kNone,    // GET, HEAD, OPTIONS and every other method: no body
  kIfAny,   // DELETE: a body when the call has one (APIs declare JSON bodies on DELETE
            // to revoke a token or delete in bulk); without, it goes out as GET does
  kAlways,  // POST, PUT, PATCH: a body, empty when there is none
};
MethodBody methodBody(std::string_view method);
inline bool methodCarriesBody(std::string_view method) { return methodBody(method) != MethodBody::kNone; }

// "scheme://host:port" of url, lower-cased, the scheme's default port filled in;
// empty when url does not parse or lacks a part.
std::string urlOrigin(std::string_view url);

// Where a text goes in a request; each place has its own set of bytes that stay as
// they are.
enum class Location : std::uint8_t {
  kPathSegment,  // A-Z a-z 0-9 - . _ ~ $ & + : = @ stay
  kQuery,        // A-Z a-z 0-9 - . _ ~ stay, space is "+" (also form bodies)
  kHeader,       // everything stays; CR, LF and NUL are refused before sending
  kCookie,       // cookie octets stay, but "%"
};

// Appends s to out with every byte that location does not keep as %XX (upper-case
// hex digits). Both what goes on the wire and the masking of secrets in texts use it.
void escapeFor(Location where, std::string_view s, std::string& out);
std::string escapeFor(Location where, std::string_view s);

// A header line without its trailing CR/LF.
std::string_view trimLineEnd(std::string_view line);

struct StatusLine {
  long code = 0;
  std::string text;  // code and reason phrase as the server sent them
};

// Reads a status line "HTTP/<version> <code> <reason>". HTTP/2 and later send no
// reason phrase; the usual one is added there so the text still reads "404 Not Found".
StatusLine parseStatusLine(std::string_view line);

}  // namespace common
