/*
 * Converts bytes to padded base64 text and back, moving groups of three bytes and four symbols
 * through a 24-bit integer. One alphabet string serves both directions: encoding indexes it, and
 * decoding looks symbols up in a reverse table computed from it at compile time. Decoding yields
 * the bytes or nothing, so a caller that wants the cause passes the refused text to the separate
 * reason function.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace velmora::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  // Every byte outside the alphabet keeps -1, and so does "=", which is why decoding must
  // recognise padding by its position before it consults the table.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char stops a byte such as 0xFF from being sign-extended over its
  // neighbours in the group.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=') ++pad;
      if (pad == 1 && text[i + 2] == '=') ++pad;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding shifts in six zero bits, so v always ends up 24 bits wide. "TQ==" gives 19 and 16,
      // v becomes 0x4D0000, and the single byte 0x4D comes out.
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      std::int8_t d = kReverse[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;  // "=" inside the text lands here too
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // The bits below the last whole byte must be zero, else two texts would decode alike.
    if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
    if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

// Works by elimination, so the last answer is meaningful only for a text that decode_strict has
// refused.
std::string strict_refusal_reason(std::string_view text) {
  const std::size_t first_pad = text.find('=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (kReverse[c] < 0 && c != '=')
      return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".";
  }
  // Padding may be at most two characters long and nothing may follow it.
  if (first_pad != std::string_view::npos && (text.size() - first_pad > 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos))
    return "Invalid padding";
  if (text.size() % 4 != 0) return first_pad == std::string_view::npos ? "Invalid input length" : "Invalid padding";
  return "Invalid last symbol";
}

}  // namespace velmora::base64
