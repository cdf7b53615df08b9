// A JSON object as a strict reader takes it (nlohmann-json, members in their order): a record line
// must be one whole object of valid UTF-8, and nothing else.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quill::records::test {

using Json = nlohmann::ordered_json;

inline std::optional<Json> JsonObject(std::string_view text, std::string* error) {
    try {
        Json value = Json::parse(text);
        if (!value.is_object()) {
            *error = "not an object: " + std::string(text);
            return std::nullopt;
        }
        return value;
    } catch (const Json::exception& e) {
        *error = e.what();
        return std::nullopt;
    }
}

} // namespace quill::records::test
