#include "formats/compound_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::formats {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kEntrySize = 128;
constexpr std::size_t kMiniSectorSize = 64;
constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);  // little-endian, as is x86-64
  return v;
}
std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

void append_entries(std::string_view sector, std::vector<std::uint32_t>& table) {
  for (std::size_t at = 0; at + 4 <= sector.size(); at += 4) table.push_back(u32_at(sector, at));
}

Error damaged_compound() { return make_error("the compound file is damaged"); }

// Follows a chain through `table` from `start`, gathering the units `unit(i)` gives, up to
// `size` bytes (the whole chain when size is SIZE_MAX). A chain longer than the units there
// are can only be a loop.
template <class Unit>
Result<std::string> follow_chain(const std::vector<std::uint32_t>& table, std::size_t units, std::uint32_t start,
                                 std::uint64_t size, Unit unit) {
  std::string out;
  std::size_t steps = 0;
  for (std::uint32_t at = start; at != kEndOfChain && out.size() < size; at = table[at]) {
    if (at >= table.size() || at >= units || ++steps > units) return damaged_compound();
    std::string_view bytes = unit(at);
    out.append(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), size - out.size()))));
  }
  if (size != SIZE_MAX && out.size() < size) return make_error("a stream of the compound file is truncated");
  return out;
}

class CompoundFile {
 public:
  explicit CompoundFile(std::string_view file) : file_(file) {}

  Result<void> load() {
    if (file_.size() < kHeaderSize || file_.substr(0, 8) != kSignature) return make_error("not a compound file");
    const std::uint16_t major = u16_at(file_, 0x1A);
    const std::uint16_t shift = u16_at(file_, 0x1E);
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)) || u16_at(file_, 0x20) != 6)
      return make_error("unsupported compound file version");
    version4_ = major == 4;
    sector_size_ = std::size_t{1} << shift;
    // Sector i starts after the header, which fills sector-sized room of its own.
    sectors_ = (file_.size() + sector_size_ - 1) / sector_size_ - 1;
    mini_cutoff_ = u32_at(file_, 0x38);

    const std::uint32_t fat_sectors = u32_at(file_, 0x2C);
    if (fat_sectors > sectors_) return damaged_compound();
    std::vector<std::uint32_t> fat_locations;
    append_entries(file_.substr(0x4C, 109 * 4), fat_locations);
    std::uint32_t difat = u32_at(file_, 0x44);
    for (std::size_t steps = 0; fat_locations.size() < fat_sectors && difat != kEndOfChain; ++steps) {
      if (difat >= sectors_ || steps >= sectors_) return damaged_compound();
      std::string_view sector = this->sector(difat);
      if (sector.size() < sector_size_) return damaged_compound();
      append_entries(sector.substr(0, sector_size_ - 4), fat_locations);
      difat = u32_at(sector, sector_size_ - 4);
    }
    if (fat_locations.size() < fat_sectors) return damaged_compound();
    fat_locations.resize(fat_sectors);
    for (std::uint32_t location : fat_locations) {
      if (location >= sectors_) return damaged_compound();
      append_entries(sector(location), fat_);
    }

    auto directory = regular_chain(u32_at(file_, 0x30), SIZE_MAX);
    if (!directory) return std::move(directory).take_error();
    directory_ = std::move(*directory);
    if (directory_.size() < kEntrySize) return damaged_compound();
    return {};
  }

  Result<std::optional<std::string>> stream(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      std::optional<std::size_t> entry = find_under_root(name);
      if (!entry) continue;
      const std::size_t at = *entry * kEntrySize;
      const std::uint32_t start = u32_at(directory_, at + 116);
      const std::uint64_t size =
          version4_ ? (std::uint64_t{u32_at(directory_, at + 124)} << 32 | u32_at(directory_, at + 120))
                    : u32_at(directory_, at + 120);
      Result<std::string> content = size < mini_cutoff_ ? mini_chain(start, size) : regular_chain(start, size);
      if (!content) return std::move(content).take_error();
      return std::optional<std::string>(std::move(*content));
    }
    return std::optional<std::string>();
  }

 private:
  std::string_view sector(std::uint32_t i) const {
    return file_.substr(std::min(file_.size(), (std::size_t{i} + 1) * sector_size_), sector_size_);
  }

  Result<std::string> regular_chain(std::uint32_t start, std::uint64_t size) const {
    return follow_chain(fat_, sectors_, start, size, [this](std::uint32_t i) { return sector(i); });
  }

  Result<std::string> mini_chain(std::uint32_t start, std::uint64_t size) {
    if (!mini_loaded_) {
      const std::uint64_t root_size =
          u32_at(directory_, 120) | (version4_ ? std::uint64_t{u32_at(directory_, 124)} << 32 : 0);
      auto mini_stream = regular_chain(u32_at(directory_, 116), root_size);
      if (!mini_stream) return std::move(mini_stream).take_error();
      auto mini_fat = regular_chain(u32_at(file_, 0x3C), SIZE_MAX);
      if (!mini_fat) return std::move(mini_fat).take_error();
      mini_stream_ = std::move(*mini_stream);
      append_entries(*mini_fat, mini_fat_);
      mini_loaded_ = true;
    }
    const std::size_t units = mini_stream_.size() / kMiniSectorSize;
    return follow_chain(mini_fat_, units, start, size, [this](std::uint32_t i) {
      return std::string_view(mini_stream_).substr(std::size_t{i} * kMiniSectorSize, kMiniSectorSize);
    });
  }

  // Entries directly under the root form a tree through their left and right siblings.
  std::optional<std::size_t> find_under_root(std::string_view wanted) const {
    const std::size_t entries = directory_.size() / kEntrySize;
    std::vector<bool> seen(entries);
    std::vector<std::uint32_t> pending{u32_at(directory_, 76)};
    while (!pending.empty()) {
      const std::uint32_t id = pending.back();
      pending.pop_back();
      if (id == kNoEntry || id >= entries || seen[id]) continue;
      seen[id] = true;
      const std::size_t at = std::size_t{id} * kEntrySize;
      if (directory_[at + 66] == 2 && name_is(at, wanted)) return id;
      pending.push_back(u32_at(directory_, at + 68));
      pending.push_back(u32_at(directory_, at + 72));
    }
    return std::nullopt;
  }

  // Names are UTF-16 with a terminating zero counted in their byte length.
  bool name_is(std::size_t at, std::string_view wanted) const {
    const std::size_t length = u16_at(directory_, at + 64);
    if (length < 2 || length > 64 || length / 2 - 1 != wanted.size()) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const std::uint16_t unit = u16_at(directory_, at + 2 * i);
      auto lower = [](std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
      if (lower(unit) != lower(static_cast<unsigned char>(wanted[i]))) return false;
    }
    return true;
  }

  std::string_view file_;
  bool version4_ = false;
  std::size_t sector_size_ = 512;
  std::size_t sectors_ = 0;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_;
  std::string directory_;
  bool mini_loaded_ = false;
  std::string mini_stream_;
  std::vector<std::uint32_t> mini_fat_;
};

}  // namespace

Result<std::optional<std::string>> read_compound_stream(std::string_view file,
                                                        std::initializer_list<std::string_view> names) {
  CompoundFile compound(file);
  auto loaded = compound.load();
  if (!loaded) return std::move(loaded).take_error();
  return compound.stream(names);
}

}  // namespace velmora::formats
