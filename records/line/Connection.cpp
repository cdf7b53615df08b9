#include "records/line/Connection.h"

#include "records/line/ConnectionRead.h"

#include <algorithm>
#include <vector>

namespace quill::records {

using namespace conn;

namespace {

constexpr std::string_view kMask = "****";

// Where a value in a connection string may begin or end.
bool Delimiter(char c) {
    return Blank(c) || std::string_view("=&/@:?,'\"").find(c) != std::string_view::npos;
}

// `text` with every secret in it masked; `whole`: only where it stands as a value of its own, so
// a short password does not eat into the words around it ("password=" stays readable).
std::string Scrub(std::string text, const std::vector<std::string>& secrets, bool whole) {
    // The longest first: a secret that holds another is masked whole.
    std::vector<std::string> order = secrets;
    std::sort(order.begin(), order.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : order) {
        if (secret.empty()) {
            continue;
        }
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            const size_t end = at + secret.size();
            if (whole && ((at > 0 && !Delimiter(text[at - 1])) ||
                          (end < text.size() && !Delimiter(text[end])))) {
                ++at;
                continue;
            }
            text.replace(at, secret.size(), kMask);
            at += kMask.size();
        }
    }
    return text;
}

} // namespace

namespace {

// A URI without its user information's password and its secret parameters; false when it holds
// nothing of the kind.
bool UriWithout(std::string_view uri, size_t start, std::string* out) {
    Secrets s;
    FindInUri(uri, start, &s);
    if (s.spans.empty()) {
        *out = std::string(uri);
        return false;
    }
    const UriPlaces p = PlacesOf(uri, start);
    const std::string_view before = uri.substr(0, p.mark);
    std::string text =
        p.colon < p.at ? std::string(before.substr(0, p.colon)) + std::string(before.substr(p.at))
                       : std::string(before);
    if (p.mark != std::string_view::npos) {
        std::string kept;
        for (const auto& [from, end] : Params(uri, p.mark)) {
            const std::string_view param = uri.substr(from, end - from);
            if (!SecretParam(param)) {
                kept += (kept.empty() ? "" : "&") + std::string(param);
            }
        }
        text += kept.empty() ? "" : "?" + kept;
    }
    *out = text;
    return true;
}

// A key=value string without its secret pairs, the others as written, one blank apart; false
// when it holds no secret. A string libpq would not read is masked instead.
bool KeywordsWithout(std::string_view text, std::string* out) {
    Secrets s;
    FindInKeywords(text, &s);
    if (s.spans.empty()) {
        *out = std::string(text);
        return false;
    }
    std::string kept;
    Pair p;
    for (size_t at = 0;;) {
        const PairRead read = NextPair(text, &at, &p);
        if (read == PairRead::End) {
            break;
        }
        const std::string_view key = text.substr(p.keyAt, p.keyEnd - p.keyAt);
        if (read != PairRead::Pair || !IsKeyword(key)) {
            *out = MaskConnection(text);
            return true;
        }
        if (!IsSecretKeyword(key)) {
            kept += (kept.empty() ? "" : " ") + std::string(text.substr(p.keyAt, p.end - p.keyAt));
        }
    }
    *out = kept;
    return true;
}

} // namespace

std::string WithoutSecrets(std::string_view conn, bool* hadSecret) {
    std::string out;
    const size_t start = SchemeEnd(conn);
    const bool had = start != std::string_view::npos ? UriWithout(conn, start, &out)
                                                     : KeywordsWithout(conn, &out);
    if (hadSecret != nullptr) {
        *hadSecret = had;
    }
    // A password that shows a second time (as the application name, say) goes too.
    return had ? Scrub(out, Find(conn).texts, true) : out;
}

bool IsConnectionUri(std::string_view text) {
    return SchemeEnd(text) != std::string_view::npos;
}

bool IsConnectionString(std::string_view text) {
    if (IsConnectionUri(text)) {
        return true;
    }
    size_t at = 0;
    Pair p;
    const PairRead read = NextPair(text, &at, &p);
    return (read == PairRead::Pair || read == PairRead::Unterminated) &&
           IsKeyword(text.substr(p.keyAt, p.keyEnd - p.keyAt));
}

std::string ForLibpq(std::string_view conn) {
    std::string out(conn);
    if (const size_t end = SchemeEnd(conn); end != std::string_view::npos) {
        std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(end), out.begin(),
                       Lower);
    }
    return out;
}

std::string MaskConnection(std::string_view conn) {
    Secrets s = Find(conn);
    std::string out(conn);
    std::sort(s.spans.begin(), s.spans.end());
    // From the end, so the earlier spans keep their places; overlapping spans were merged.
    std::vector<std::pair<size_t, size_t>> merged;
    for (const auto& span : s.spans) {
        if (!merged.empty() && span.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, span.second);
        } else {
            merged.push_back(span);
        }
    }
    for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
        out.replace(it->first, it->second - it->first, kMask);
    }
    // A password that shows a second time (as the application name, say) goes too.
    return Scrub(out, s.texts, true);
}

std::string ScrubQuoted(std::string text, const std::vector<std::string>& secrets) {
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        const size_t open = text.find('"', from);
        if (open == std::string::npos) {
            out.append(text, from, std::string::npos);
            break;
        }
        // An unpaired quote: the rest may be an echo cut short.
        size_t close = text.find('"', open + 1);
        if (close == std::string::npos) {
            close = text.size();
        }
        out.append(text, from, open + 1 - from);
        out += Scrub(text.substr(open + 1, close - open - 1), secrets, true);
        if (close < text.size()) {
            out.push_back('"');
        }
        from = close + 1;
    }
    return out;
}

std::string ScrubSecrets(std::string text, std::string_view conn) {
    // The connection string itself, wherever it is echoed whole.
    if (!conn.empty()) {
        const std::string masked = MaskConnection(conn);
        for (size_t at = text.find(conn); at != std::string::npos;
             at = text.find(conn, at + masked.size())) {
            text.replace(at, conn.size(), masked);
        }
    }
    return ScrubQuoted(std::move(text), Find(conn).texts);
}

std::string OneLine(std::string_view message) {
    std::string line;
    bool gap = false;
    for (const char c : message) {
        if (c == '\n' || c == '\r' || c == '\t') {
            gap = true;
            continue;
        }
        if (gap && !line.empty()) {
            line += "; ";
        }
        gap = false;
        line.push_back(c);
    }
    return line.empty() ? "unknown error" : line;
}

} // namespace quill::records
