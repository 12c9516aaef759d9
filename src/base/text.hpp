#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
std::string trim(std::string_view text);
// The items of a comma-separated list, as headers give them: trimmed,
// lower-cased, empty ones left out.
std::vector<std::string> listItems(std::string_view text);
bool contains(std::string_view text, std::string_view part);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
// The bytes as UTF-8 text, each malformed sequence replaced by U+FFFD.
std::string decodeUtf8Lenient(std::string_view bytes);
std::string encodeBase64(std::string_view bytes);
// The bytes of standard base64 text (padding optional); none when it is not base64.
std::optional<std::string> decodeBase64(std::string_view text);
// As JavaScript's encodeURIComponent does it, for UTF-8 text.
std::string encodeUriComponent(std::string_view text);
// The text with each named placeholder (its last occurrence) replaced by its value;
// values are inserted in one pass, so a value naming a placeholder stays as it is.
std::string fillPlaceholders(std::string_view text,
                             const std::vector<std::pair<std::string_view, std::string>>& values);
// How many UTF-16 code units the UTF-8 text takes: the length a page script sees.
std::size_t utf16Length(std::string_view text);

}  // namespace kiv
