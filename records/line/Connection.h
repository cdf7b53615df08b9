// Connection strings of the line's server in both forms libpq takes ("postgresql://..." and
// "host=... password=..."), and the one masking every message that shows one goes through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quill::records {

// True for "postgresql://..." and "postgres://...", the scheme in any case.
bool IsConnectionUri(std::string_view text);

// True for a URI, and for a key=value string: one that begins with a libpq keyword and '='
// ("host=db user=line"), any case, so that it never becomes the name of a file.
bool IsConnectionString(std::string_view text);

// The string as libpq reads it: a URI's scheme in lower case (libpq knows no other).
std::string ForLibpq(std::string_view conn);

// The connection string for messages: every credential (the password of a URI's user
// information, and password, sslpassword and the like as URI parameters or key=value pairs,
// quoted or not) replaced by "****". A key=value string libpq would not read is masked from
// where it stops being readable, so no fragment of a password shows either.
std::string MaskConnection(std::string_view conn);

// `text` (a message, libpq's or ours) with `conn` masked where it is echoed whole, and every
// credential of `conn`, as written and as libpq decodes it, replaced by "****" where libpq echoes
// what it read: within double quotes ("invalid connection option \"...\""). Elsewhere a message's
// words are its own, so a short password ("e") never rewrites them ("conn****ction") and gives
// itself away.
std::string ScrubSecrets(std::string text, std::string_view conn);

// `text` with each of `secrets` replaced by "****" within its double-quoted parts only.
std::string ScrubQuoted(std::string text, const std::vector<std::string>& secrets);

// The connection string without its credentials (a URI's password, password=, sslpassword= and
// the like), the rest as written: the same server whatever password reaches it. `hadSecret` says
// whether it held one. A key=value string libpq would not read comes back masked.
std::string WithoutSecrets(std::string_view conn, bool* hadSecret = nullptr);

// A libpq message on one line, as every message of ours is: its line breaks and tabs become "; ".
// "unknown error" when libpq said nothing.
std::string OneLine(std::string_view message);

} // namespace quill::records
