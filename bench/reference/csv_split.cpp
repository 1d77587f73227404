// The one-thread C++ side of the CSV flow in compare.sh: reads the file line by line, splits each
// line at its commas and makes the same computed field (name "@" city) on every row, then prints
// the row count. Plain standard library, as a careful programmer would write it by hand.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: csv_split FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 1;
  }
  static char buffer[1 << 20];
  in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  std::string line, where;
  std::vector<std::string_view> fields;
  long long rows = 0;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    fields.clear();
    std::string_view rest(line);
    for (;;) {
      const std::size_t comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (fields.size() > 2) {
      where.assign(fields[1]).append("@").append(fields[2]);
    }
    ++rows;
  }
  std::printf("%lld %zu\n", rows, where.size());
  return 0;
}
