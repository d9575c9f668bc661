/*
 * Builds JSON text for tests and turns parsed values back into text. Strings go through the
 * agent's own writer, so escaping matches its output, and compact() recurses through arrays and
 * objects, leaving member order unchanged.
 */
#include "support/json_text.hpp"

namespace qor::test {

std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

std::string json_strings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) {
        out += (out.size() > 1 ? "," : "") + json_string(item);
    }
    return out + "]";
}

const json::Value& member(const json::Value& object, std::string_view key) {
    // Static because a reference to it is returned. Otherwise the result refers into `object` and
    // lasts only as long as that does; among duplicate keys the first wins.
    static const json::Value kNull;
    for (const json::Member& m : object.members()) {
        if (m.key() == key) {
            return m.value;
        }
    }
    return kNull;
}

std::string compact(const json::Value& value) {
    switch (value.type) {
    case json::Value::Type::Null:
        return "null";
    case json::Value::Type::Bool:
        return value.boolean ? "true" : "false";
    case json::Value::Type::String:
        return json_string(value.text());
    case json::Value::Type::Array: {
        std::string out = "[";
        for (const json::Value& item : value.items()) {
            out += (out.size() > 1 ? "," : "") + compact(item);
        }
        return out + "]";
    }
    case json::Value::Type::Object: {
        std::string out = "{";
        for (const json::Member& m : value.members()) {
            out += (out.size() > 1 ? "," : "") + json_string(m.key()) + ":" + compact(m.value);
        }
        return out + "}";
    }
    // Numbers share text() below, avoiding a numeric conversion that could change their spelling.
    case json::Value::Type::Unsigned:
    case json::Value::Type::Signed:
    case json::Value::Type::Float:
        break;
    }
    return std::string(value.text());
}

}  // namespace qor::test
