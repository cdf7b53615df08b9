// A strict JSON reader for checking the run records: the whole text must be one JSON value
// (RFC 8259: no trailing commas, no raw control characters, well-formed UTF-8, escapes checked).
// Flat objects come back as name -> value text, with strings unescaped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quill::cli::test {

// Parses a text by recursive descent, with one cursor moving over a borrowed view. Object starts
// the parse, and ObjectInto, Array and Value call one another for nested values while String and
// Literal consume the tokens. Each of these parsing methods leaves the cursor just past what it
// accepted and returns true, or records a reason through Fail and returns false, which its callers
// pass straight up. Members of the outermost object are stored; nested objects and arrays are
// checked by the same code, but their contents are dropped.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Object, Array } kind = Kind::Null;
    std::string text; // the string's characters (UTF-8), or the literal as written
};

// Holds the state of a single parse. The constructor is private, so a caller goes through Object,
// which makes a fresh checker for each text.
class JsonChecker {
  public:
    // The members of the object `text`, or nullopt with `error` when it is not strict JSON.
    static std::optional<std::map<std::string, JsonValue>> Object(std::string_view text,
                                                                  std::string* error) {
        JsonChecker c(text);
        std::map<std::string, JsonValue> members;
        c.Space();
        if (!c.ObjectInto(&members)) {
            *error = c.error_ + " at " + std::to_string(c.at_);
            return std::nullopt;
        }
        c.Space();
        // ObjectInto stops at the matching brace, so anything but whitespace after it is caught
        // only here: `{} x` fails with position 3.
        if (c.at_ != text.size()) {
            *error = "text after the value at " + std::to_string(c.at_);
            return std::nullopt;
        }
        return members;
    }

  private:
    explicit JsonChecker(std::string_view text) : s_(text) {}

    // Keeps the first reason given. The innermost failure is the most exact one, and a caller that
    // fails again on the way out must not overwrite it. Returning false lets callers write `return
    // Fail(...)`.
    bool Fail(const char* why) {
        if (error_.empty()) {
            error_ = why;
        }
        return false;
    }
    // Gives '\0' at the end of the text, so callers need no bounds check: no token outside a
    // string accepts that character, and the end shows up as an ordinary mismatch.
    char Peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
    void Space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
            ++at_;
        }
    }
    // Compares without moving the cursor on a mismatch. substr shortens itself near the end of the
    // text, so a cut-off `tru` compares unequal instead of reading past the view.
    bool Literal(std::string_view word) {
        if (s_.substr(at_, word.size()) != word) {
            return Fail("bad literal");
        }
        at_ += word.size();
        return true;
    }

    // Expects the cursor on the opening brace. `members` is null for a nested object, which is
    // then only checked for syntax.
    bool ObjectInto(std::map<std::string, JsonValue>* members) {
        if (Peek() != '{') {
            return Fail("object expected");
        }
        ++at_;
        Space();
        if (Peek() == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            Space();
            std::string name;
            if (!String(&name)) {
                return false;
            }
            Space();
            if (Peek() != ':') {
                return Fail("':' expected");
            }
            ++at_;
            Space();
            JsonValue value;
            if (!Value(&value)) {
                return false;
            }
            // emplace does not replace an existing entry, so a repeated name is detected here.
            // With a null `members` no names are kept and repeats in nested objects pass.
            if (members != nullptr && !members->emplace(name, value).second) {
                return Fail("duplicate member");
            }
            Space();
            // After a comma the loop needs another name, so `{"a":1,}` fails in String on the
            // closing brace.
            if (Peek() == ',') {
                ++at_;
                continue;
            }
            if (Peek() == '}') {
                ++at_;
                return true;
            }
            return Fail("',' or '}' expected");
        }
    }

    // Steps over the opening bracket without testing it, so call it only when Peek() has seen '['.
    // Elements go into a throwaway value.
    bool Array() {
        ++at_;
        Space();
        if (Peek() == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            Space();
            JsonValue ignored;
            if (!Value(&ignored)) {
                return false;
            }
            Space();
            if (Peek() == ',') {
                ++at_;
                continue;
            }
            if (Peek() == ']') {
                ++at_;
                return true;
            }
            return Fail("',' or ']' expected");
        }
    }

    // Chooses the kind from the first character; whatever matches no case must be a number.
    // Objects and arrays leave `text` empty.
    bool Value(JsonValue* v) {
        const size_t start = at_;
        switch (Peek()) {
        case '{':
            v->kind = JsonValue::Kind::Object;
            return ObjectInto(nullptr);
        case '[':
            v->kind = JsonValue::Kind::Array;
            return Array();
        case '"':
            v->kind = JsonValue::Kind::String;
            return String(&v->text);
        case 't':
            v->kind = JsonValue::Kind::Bool;
            v->text = "true";
            return Literal("true");
        case 'f':
            v->kind = JsonValue::Kind::Bool;
            v->text = "false";
            return Literal("false");
        case 'n':
            // `text` stays empty for null, so tell null from an empty string by `kind`.
            v->kind = JsonValue::Kind::Null;
            return Literal("null");
        default:
            break;
        }
        v->kind = JsonValue::Kind::Number;
        if (Peek() == '-') {
            ++at_;
        }
        // A leading zero ends the integer part. For `01` the number is just `0`, and the caller
        // then fails on the `1` because it wants a comma or a closing bracket.
        if (Peek() == '0') {
            ++at_;
        } else if (Peek() >= '1' && Peek() <= '9') {
            while (Peek() >= '0' && Peek() <= '9') {
                ++at_;
            }
        } else {
            return Fail("value expected");
        }
        if (Peek() == '.') {
            ++at_;
            if (!(Peek() >= '0' && Peek() <= '9')) {
                return Fail("digit expected");
            }
            while (Peek() >= '0' && Peek() <= '9') {
                ++at_;
            }
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++at_;
            if (Peek() == '+' || Peek() == '-') {
                ++at_;
            }
            if (!(Peek() >= '0' && Peek() <= '9')) {
                return Fail("digit expected");
            }
            while (Peek() >= '0' && Peek() <= '9') {
                ++at_;
            }
        }
        // The number is kept as written, for example `-0.50e+3`, so no range or precision is lost
        // and a test can compare the exact spelling.
        v->text = std::string(s_.substr(start, at_ - start));
        return true;
    }

    // Appends one code point in one to four bytes. U+20AC takes the three-byte branch: 0xE0|0x2,
    // 0x80|0x02, 0x80|0x2C gives E2 82 AC. String passes no surrogates and nothing above 0x10FFFF.
    static void PutUtf8(std::string* out, uint32_t cp) {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Reads exactly four hex digits in either case, so `00e9` gives 0xE9. On a bad digit the
    // cursor stays on it, and the end of the text counts as a bad digit.
    bool Hex4(uint32_t* v) {
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = Peek();
            int d = -1;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            }
            if (d < 0) {
                return Fail("bad \\u escape");
            }
            *v = *v * 16 + static_cast<uint32_t>(d);
            ++at_;
        }
        return true;
    }

    // Appends the unescaped characters to `out` without clearing it, so pass an empty string.
    // After a failure `out` may hold the part read so far.
    bool String(std::string* out) {
        if (Peek() != '"') {
            return Fail("string expected");
        }
        ++at_;
        for (;;) {
            // Tested on the real length, not through Peek, so that a NUL byte inside the string is
            // reported as a control character and not as the end.
            if (at_ >= s_.size()) {
                return Fail("unterminated string");
            }
            const auto c = static_cast<uint8_t>(s_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) {
                return Fail("raw control character in string");
            }
            if (c == '\\') {
                ++at_;
                const char e = Peek();
                ++at_;
                switch (e) {
                case '"':
                case '\\':
                case '/':
                    out->push_back(e);
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!Hex4(&cp)) {
                        return false;
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low = 0;
                        // A high surrogate must be followed at once by a second escape in the low
                        // range. Fail keeps the earlier reason if Literal or Hex4 has already
                        // given one.
                        if (!Literal("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
                            return Fail("unpaired surrogate");
                        }
                        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return Fail("unpaired surrogate");
                    }
                    PutUtf8(out, cp);
                    break;
                }
                default:
                    return Fail("bad escape");
                }
                continue;
            }
            if (c < 0x80) {
                out->push_back(static_cast<char>(c));
                ++at_;
                continue;
            }
            // Well-formed UTF-8 only.
            size_t n = 0;
            uint32_t cp = 0;
            uint32_t min = 0;
            // The lead byte sets the length, its payload bits and the smallest value that needs
            // that length. C0, C1 and F5 upwards cannot start a valid sequence and fall through to
            // the error.
            if (c >= 0xC2 && c <= 0xDF) {
                n = 2, cp = c & 0x1Fu, min = 0x80;
            } else if (c >= 0xE0 && c <= 0xEF) {
                n = 3, cp = c & 0x0Fu, min = 0x800;
            } else if (c >= 0xF0 && c <= 0xF4) {
                n = 4, cp = c & 0x07u, min = 0x10000;
            } else {
                return Fail("bad UTF-8");
            }
            // Must come before the loop below, which indexes the continuation bytes directly.
            if (at_ + n > s_.size()) {
                return Fail("bad UTF-8");
            }
            for (size_t i = 1; i < n; ++i) {
                const auto b = static_cast<uint8_t>(s_[at_ + i]);
                if ((b & 0xC0) != 0x80) {
                    return Fail("bad UTF-8");
                }
                cp = (cp << 6) | (b & 0x3Fu);
            }
            // Refuses what the lead byte alone cannot rule out: E0 80 80 decodes to 0 and is
            // overlong, ED A0 80 is the surrogate D800, and F4 90 80 80 is 0x110000.
            if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return Fail("bad UTF-8");
            }
            out->append(s_.substr(at_, n));
            at_ += n;
        }
    }

    // Does not own the characters; the caller's text must outlive the parse.
    std::string_view s_;
    // Byte offset of the next unread character, also reported as the error position.
    size_t at_ = 0;
    std::string error_;
};

} // namespace quill::cli::test
