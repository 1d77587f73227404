#pragma once
// What the workbook readers share about numbers in cells: which number formats show dates
// or times, and the compressed RK form of numbers in the binary encodings.
#include <cstdint>
#include <string_view>

namespace velmora::formats {

// Built-in number formats that show dates or times.
bool is_builtin_date_format(std::uint64_t id);
// A format code shows a date or time when, outside quoted text, escapes and bracketed
// colour or condition sections, its first section uses one of the letters d, m, y, h or s.
bool is_date_format_code(std::string_view code);

// RK numbers: a 30-bit signed integer or the top 30 bits of a double, optionally divided
// by 100.
double rk_number(std::uint32_t rk);

}  // namespace velmora::formats
