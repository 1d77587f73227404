/*
 * Turns bytes into hexadecimal text and back, one byte to two digits, high half first.
 */
#include "base/hex.h"

namespace velmora::hex {

std::string encode_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would otherwise give a negative index.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

namespace {
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> decode(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = digit_value(digits[i]);
    const int lo = digit_value(digits[i + 1]);
    // One bad digit drops the whole result.
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 * 16 + 10 = 74. Empty input gives an empty string, not nullopt.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

}  // namespace velmora::hex
