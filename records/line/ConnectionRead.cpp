/*
 * Finds where the credentials sit in a libpq connection string, so that callers can mask them or
 * leave them out; the string itself is not changed. Find chooses the form by the scheme: a URI is
 * cut up by PlacesOf and Params, a key=value string is read pair by pair with NextPair. Both ways
 * gather into one Secrets the places of the credentials, as offsets into the text passed in, and
 * their decoded values, which libpq may echo in a message. Keywords are compared without regard to
 * ASCII case.
 */
#include "records/line/ConnectionRead.h"

#include <algorithm>
#include <iterator>

namespace quill::records::conn {
namespace {

// libpq's connection keywords (those of later versions too: a newer library may be installed).
constexpr std::string_view kKeywords[] = {
    "application_name",
    "channel_binding",
    "client_encoding",
    "connect_timeout",
    "dbname",
    "fallback_application_name",
    "gssdelegation",
    "gssencmode",
    "gsslib",
    "host",
    "hostaddr",
    "keepalives",
    "keepalives_count",
    "keepalives_idle",
    "keepalives_interval",
    "krbsrvname",
    "load_balance_hosts",
    "max_protocol_version",
    "min_protocol_version",
    "oauth_client_id",
    "oauth_client_secret",
    "oauth_issuer",
    "oauth_scope",
    "options",
    "passfile",
    "password",
    "port",
    "replication",
    "require_auth",
    "requirepeer",
    "requiressl",
    "scram_client_key",
    "scram_server_key",
    "service",
    "ssl_max_protocol_version",
    "ssl_min_protocol_version",
    "sslcert",
    "sslcertmode",
    "sslcompression",
    "sslcrl",
    "sslcrldir",
    "sslkey",
    "sslkeylogfile",
    "sslmode",
    "sslnegotiation",
    "sslpassword",
    "sslrootcert",
    "sslsni",
    "target_session_attrs",
    "tcp_user_timeout",
    "user",
};

// The keywords whose values are credentials.
constexpr std::string_view kSecretKeywords[] = {
    "password", "sslpassword", "oauth_client_secret", "scram_client_key", "scram_server_key",
};

} // namespace

// Changes only ASCII letters and ignores the locale, so keywords and schemes compare alike
// everywhere and bytes of UTF-8 text pass through untouched.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

bool StartsWithText(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && SameText(text.substr(0, start.size()), start);
}

// The list decides more than spelling: FindInKeywords treats a pair whose key is not in it as
// secret, key and all, and IsConnectionString refuses a key=value string that begins with such a
// key.
bool IsKeyword(std::string_view word) {
    return std::any_of(std::begin(kKeywords), std::end(kKeywords),
                       [&](std::string_view k) { return SameText(k, word); });
}

// A name listed here must stand in kKeywords too, since FindInKeywords asks IsKeyword first and
// would otherwise hide the key along with its value.
bool IsSecretKeyword(std::string_view word) {
    return std::any_of(std::begin(kSecretKeywords), std::end(kSecretKeywords),
                       [&](std::string_view k) { return SameText(k, word); });
}

// libpq's blanks in a key=value string (C's isspace).
bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t SchemeEnd(std::string_view text) {
    for (const std::string_view scheme :
         {std::string_view("postgresql://"), std::string_view("postgres://")}) {
        if (StartsWithText(text, scheme)) {
            return scheme.size();
        }
    }
    return std::string_view::npos;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is kept as written: "p%40s" gives "p@s", while
        // "50%" stays "50%".
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
            HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

UriPlaces PlacesOf(std::string_view uri, size_t start) {
    // The user information ends at an '@' before the path's query. libpq ends it at the first '@'
    // or '/', but a password may hold '@', '/' or '?' unencoded: the last '@' before a '?' that
    // follows the first '/' covers every reading, so none shows.
    UriPlaces p;
    const size_t slash = uri.find('/', start);
    const size_t query =
        slash == std::string_view::npos ? std::string_view::npos : uri.find('?', slash);
    const size_t at = uri.substr(0, query).rfind('@');
    size_t paramsFrom = start;
    if (at != std::string_view::npos && at >= start) {
        p.at = paramsFrom = at;
        p.colon = uri.find(':', start);
    }
    p.mark = uri.find('?', paramsFrom);
    return p;
}

// Needs a real mark, as npos + 1 wraps to 0 and the whole URI would be split. The ranges leave out
// the '&', and may be empty: "?a=1&" gives "a=1" and an empty one.
std::vector<std::pair<size_t, size_t>> Params(std::string_view uri, size_t mark) {
    std::vector<std::pair<size_t, size_t>> params;
    for (size_t from = mark + 1; from <= uri.size();) {
        const size_t end = std::min(uri.find('&', from), uri.size());
        params.emplace_back(from, end);
        from = end + 1;
    }
    return params;
}

bool SecretParam(std::string_view param) {
    const size_t eq = param.find('=');
    // The name is decoded before it is compared, so "pass%77ord=x" counts as a password too.
    return eq != std::string_view::npos && IsSecretKeyword(PercentDecoded(param.substr(0, eq)));
}

void FindInUri(std::string_view uri, size_t start, Secrets* s) {
    const UriPlaces p = PlacesOf(uri, start);
    if (p.colon < p.at) {
        s->Add(uri, p.colon + 1, p.at, PercentDecoded(uri.substr(p.colon + 1, p.at - p.colon - 1)));
    }
    if (p.mark == std::string_view::npos) {
        return;
    }
    for (const auto& [from, end] : Params(uri, p.mark)) {
        const std::string_view param = uri.substr(from, end - from);
        if (SecretParam(param)) {
            const size_t eq = param.find('=');
            // eq counts from the start of the parameter, so from is added to get back to an offset
            // in the URI.
            s->Add(uri, from + eq + 1, end, PercentDecoded(param.substr(eq + 1)));
        }
    }
}

// Reads one pair from *at and moves *at past it, so a loop can call it until End. Blanks around
// '=' are allowed. The offsets cover the text as written, quotes and backslashes included, while
// value holds it unquoted and unescaped. On End the pair keeps what the last call left in it.
PairRead NextPair(std::string_view text, size_t* at, Pair* pair) {
    size_t i = *at;
    const size_t n = text.size();
    while (i < n && Blank(text[i])) {
        ++i;
    }
    if (i >= n) {
        *at = n;
        return PairRead::End;
    }
    pair->keyAt = i;
    while (i < n && text[i] != '=' && !Blank(text[i])) {
        ++i;
    }
    pair->keyEnd = i;
    while (i < n && Blank(text[i])) {
        ++i;
    }
    // Callers reuse one Pair, and FindInKeywords moves the value out of it, so it must start empty
    // each time.
    pair->value.clear();
    if (i >= n || text[i] != '=') {
        *at = pair->valueAt = pair->end = n;
        return PairRead::NoEquals;
    }
    ++i;
    while (i < n && Blank(text[i])) {
        ++i;
    }
    pair->valueAt = i;
    bool closed = true;
    if (i < n && text[i] == '\'') {
        closed = false;
        for (++i; i < n; ++i) {
            if (text[i] == '\\' && i + 1 < n) {
                pair->value.push_back(text[++i]);
            } else if (text[i] == '\'') {
                // Steps past the closing quote so that the pair's end, and with it a masked span,
                // includes it.
                ++i;
                closed = true;
                break;
            } else {
                pair->value.push_back(text[i]);
            }
        }
    } else {
        for (; i < n && !Blank(text[i]); ++i) {
            if (text[i] == '\\' && i + 1 < n) {
                ++i;
            }
            pair->value.push_back(text[i]);
        }
    }
    *at = pair->end = i;
    return closed ? PairRead::Pair : PairRead::Unterminated;
}

// As libpq reads "key = value key='quoted \' value'": a secret keyword's value, a keyword libpq
// does not know (a password's fragment after an unquoted blank, which libpq would name in its
// refusal) and everything from where the string stops being readable.
void FindInKeywords(std::string_view text, Secrets* s) {
    Pair p;
    for (size_t at = 0;;) {
        const PairRead read = NextPair(text, &at, &p);
        const std::string_view key = text.substr(p.keyAt, p.keyEnd - p.keyAt);
        switch (read) {
        case PairRead::End:
            return;
        case PairRead::NoEquals:
            // With "password=my secret host=db" the value ends at the blank, "secret" at 12 has no
            // '=', and everything from 12 on is hidden, host included.
            s->Add(text, p.keyAt, text.size(),
                   std::string(key)); // libpq: missing "=" after "<key>"
            return;
        case PairRead::Unterminated:
            // Hidden whatever the key is, because a missing quote swallows what follows:
            // "user='line password=x" reads as one value, "line password=x".
            s->Add(text, p.valueAt, text.size(), std::move(p.value));
            return;
        case PairRead::Pair:
            break;
        }
        if (!IsKeyword(key)) {
            s->Add(text, p.keyAt, p.end, std::string(key));
            // The value may be a piece of the password as well, so it is noted as a text of its
            // own beside the key.
            s->texts.push_back(p.value);
        } else if (IsSecretKeyword(key)) {
            s->Add(text, p.valueAt, p.end, std::move(p.value));
        }
    }
}

// Pass only connection strings: any text without the scheme is read as key=value, so a plain file
// name such as "runs.jsonl" has no '=' and is reported whole as a secret.
Secrets Find(std::string_view conn) {
    Secrets s;
    if (const size_t start = SchemeEnd(conn); start != std::string_view::npos) {
        FindInUri(conn, start, &s);
    } else {
        FindInKeywords(conn, &s);
    }
    return s;
}

} // namespace quill::records::conn
