#include "base/text.hpp"

#include <algorithm>
#include <boost/beast/core/detail/base64.hpp>
#include <cctype>
#include <tuple>

namespace kiv {

std::string toLower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // byte above 0x7F would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string toUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string trim(std::string_view text) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> listItems(std::string_view text) {
  std::vector<std::string> items;
  for (std::size_t start = 0; start <= text.size();) {
    auto comma = std::min(text.find(',', start), text.size());
    auto item = toLower(trim(text.substr(start, comma - start)));
    if (!item.empty()) items.push_back(std::move(item));
    start = comma + 1;
  }
  return items;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
std::size_t validSequenceLength(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Leads 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms,
  // so all of these give 0.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // The size check must precede byte(1), which would otherwise read past a truncated sequence.
  if (length == 0 || lead > 0xF4 || bytes.size() < length) return 0;
  unsigned char second = byte(1);
  // The second byte's range is narrower after four leads: 0xE0 and 0xF0 exclude overlong forms,
  // 0xED excludes surrogates, and 0xF4 excludes code points above U+10FFFF.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string decodeUtf8Lenient(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = validSequenceLength(bytes);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets decoding resume at the next valid lead. For E2 82 41, both E2
      // and 82 become U+FFFD and the "A" survives.
      length = 1;
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  namespace b64 = boost::beast::detail::base64;
  auto end = text.find_last_not_of('=');
  auto data = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
  // A remainder of one character holds only 6 bits, less than a byte, so no valid text has it.
  if (text.size() - data.size() > 2 || data.size() % 4 == 1) return std::nullopt;
  std::string out((data.size() + 3) / 4 * 3, '\0');  // unpadded text needs the rounded-up size
  auto [written, read] = b64::decode(out.data(), data.data(), data.size());
  // The decoder stops at the first character outside the alphabet, so a short read count means bad
  // input.
  if (read != data.size()) return std::nullopt;
  out.resize(written);
  return out;
}

std::string encodeUriComponent(std::string_view text) {
  static constexpr std::string_view kKept = "-_.!~*'()";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The c < 0x80 test keeps a locale from letting non-ASCII letters through unescaped.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string fillPlaceholders(std::string_view text,
                             const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::vector<std::tuple<std::size_t, std::size_t, const std::string*>> spots;
  for (const auto& [name, value] : values) {
    auto at = text.rfind(name);
    if (at != std::string_view::npos) spots.emplace_back(at, name.size(), &value);
  }
  // Values may come in any order, but copying runs left to right. For "X-Y" with Y=2 listed before
  // X=1, the spots 2 and 0 sort to 0 and 2, giving "1-2".
  std::sort(spots.begin(), spots.end());
  std::string out;
  std::size_t done = 0;
  for (const auto& [at, length, value] : spots) {
    out.append(text.substr(done, at - done));
    out.append(*value);
    done = at + length;
  }
  out.append(text.substr(done));
  return out;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
    if (c >= 0xF0) ++units;           // beyond the basic plane: a surrogate pair
  }
  return units;
}

}  // namespace kiv
