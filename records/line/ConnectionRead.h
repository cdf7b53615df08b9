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

// The secrets of a URI's part from `start`, of a key=value string, of either.
void FindInUri(std::string_view uri, size_t start, Secrets* s);
void FindInKeywords(std::string_view text, Secrets* s);
Secrets Find(std::string_view conn);

} // namespace quill::records::conn
