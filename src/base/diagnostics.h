#pragma once
// Operator-facing lines. Each line leaves the process in one write(2), so lines of
// concurrent tasks never interleave.
#include <string_view>

namespace velmora::diag {

void stderr_line(std::string_view line);  // appends the line feed
void stdout_line(std::string_view line);  // appends the line feed
// Writes the text as it is (no line feed added), in one write.
void stdout_text(std::string_view text);

// Writes every byte to the descriptor, retrying interrupted writes; stops at the first other
// error and returns false (errno tells which), which callers of best-effort files ignore.
bool write_all(int fd, std::string_view bytes);

}  // namespace velmora::diag
