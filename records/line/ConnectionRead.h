// How a connection string is read for its secrets, in either form, as libpq reads it: what the
// masking of messages and the server's key without a password (Connection.cpp) both start from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::records::conn {

char Lower(char c);
bool SameText(std::string_view a, std::string_view b);
bool StartsWithText(std::string_view text, std::string_view start);
// One of libpq's keywords; one whose value is a credential.
bool IsKeyword(std::string_view word);
bool IsSecretKeyword(std::string_view word);
// libpq's blanks in a key=value string (C's isspace).
bool Blank(char c);
// Where a URI's part after "postgresql://" begins; npos for a key=value string.
size_t SchemeEnd(std::string_view text);
std::string PercentDecoded(std::string_view text);

// What of a connection string is secret: the spans to mask, and the secrets as libpq may quote
// them in its messages.
struct Secrets {
    std::vector<std::pair<size_t, size_t>> spans; // [begin, end) in the string
    std::vector<std::string> texts;

    void Add(std::string_view conn, size_t begin, size_t end, std::string decoded) {
        if (end <= begin) {
            return;
        }
        spans.emplace_back(begin, end);
        texts.emplace_back(conn.substr(begin, end - begin));
        texts.push_back(std::move(decoded));
    }
};

// One pair of a key=value string as libpq reads it.
struct Pair {
    size_t keyAt = 0, keyEnd = 0; // the key: [keyAt, keyEnd)
    size_t valueAt = 0, end = 0; // the value as written, its quotes and escapes too: [valueAt, end)
    std::string value;           // as libpq takes it: unquoted, each escape's character alone
};
enum class PairRead {
    Pair,
    End,          // nothing but blanks from `*at` on
    NoEquals,     // the key is not followed by '=': libpq stops there
    Unterminated, // a quoted value without its closing quote: libpq stops there
};
// Reads the pair that begins at `*at` (past any blanks) and moves `*at` past it.
PairRead NextPair(std::string_view text, size_t* at, Pair* pair);

// Where a URI's user information and parameters lie from `start` (after its scheme).
struct UriPlaces {
    size_t colon = std::string_view::npos; // the password, where colon < at: [colon + 1, at)
    size_t at = std::string_view::npos;    // the '@' that ends the user information
    size_t mark = std::string_view::npos;  // the '?' that begins the parameters
};
UriPlaces PlacesOf(std::string_view uri, size_t start);
// Each parameter after the '?' at `mark`, "key=value" or not, as [begin, end) in `uri`.
std::vector<std::pair<size_t, size_t>> Params(std::string_view uri, size_t mark);
// The parameter names a credential: its name, percent-decoded, is a secret keyword.
bool SecretParam(std::string_view param);

// The secrets of a URI's part from `start`, of a key=value string, of either.
void FindInUri(std::string_view uri, size_t start, Secrets* s);
void FindInKeywords(std::string_view text, Secrets* s);
Secrets Find(std::string_view conn);

} // namespace quill::records::conn
