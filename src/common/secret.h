// Credentials as values that cannot print. A Secret has no conversion to text, no
// operator<< and no JSON form: its bytes are read only through reveal(), where they
// go on the wire (`grep -rn reveal src` lists every such place).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

class Secret {
 public:
  explicit Secret(std::string value) : value_(std::move(value)) {}
  // Only where the bytes go into a request.
  std::string_view reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// A configured header: the name is printable, the value is not.
struct SecretHeader {
  std::string name;
  Secret value;
};

// Every credential the environment configures. Immutable once loaded.
struct Credentials {
  std::optional<Secret> token;        // KORVAXIS_API_TOKEN, placed as each operation's security asks
  std::vector<SecretHeader> headers;  // KORVAXIS_API_HEADERS, in the order given
  // The base URL's user and password (percent-decoded); set only when the base URL
  // carries a password, which is then kept out of every URL the program holds.
  std::string user;
  std::optional<Secret> password;

  bool any() const { return token.has_value() || !headers.empty() || password.has_value(); }
  // Whether a configured header has this name (ASCII letters compared without case).
  bool hasHeader(std::string_view name) const;
};

// text with every configured secret of 4 bytes or more, in each form it takes on the
// wire (as given, percent-encoded, and for the token and the base URL's password in
// Basic form), replaced by "***". A second line of defence for texts that quote what a server
// sent back, such as a redirect target.
std::string redactSecrets(const Credentials& creds, std::string_view text);

// text with the secrets a base URL may carry in its own text masked wherever that
// text is quoted: its user part, "scheme://user@" as "scheme://***@" (only the
// password, "user:***@", when one follows the user), and the value of each pair of
// its query, "name=value" after "?" or "&" as "name=***". A user part of 4 bytes or
// more that is masked whole is masked wherever it appears. url is the base URL with
// its query; text is unchanged when url has neither.
std::string maskBaseURL(std::string_view text, std::string_view url);

}  // namespace common
