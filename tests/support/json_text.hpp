// JSON in tests: texts built for configurations and replies, and documents
// read back through the agent's own reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace qor::test {

// `text` as a JSON string, quotes and escapes included.
[[nodiscard]] std::string json_string(std::string_view text);
// The strings as a JSON array.
[[nodiscard]] std::string json_strings(const std::vector<std::string>& items);

// The member `key` of `object`; a null value when there is none (or
// `object` is not an object), so lookups can be chained.
[[nodiscard]] const json::Value& member(const json::Value& object, std::string_view key);
// `value` as compact JSON text, members in their order: a whole subtree
// compared in one expectation.
[[nodiscard]] std::string compact(const json::Value& value);

}  // namespace qor::test
