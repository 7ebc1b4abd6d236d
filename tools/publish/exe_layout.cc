/*
 * Turns the headers of an x86-64 PE32+ or ELF64 file into a list of file ranges with their image
 * addresses and kinds, for the reference transform. The leading bytes choose the parser; it walks
 * the section table and offers sections to add_region, which drops those that do not fit the file
 * or the image, then has tidy sort and separate the rest. address_of searches that list and
 * depends on tidy's order. Numbers come through field, which answers 0 outside the file, so a
 * truncated header fails a check instead of being read past its end.
 */
#include "publish/exe_layout.h"

#include <algorithm>
#include <cstring>

namespace bm::publish {

namespace {

// Little-endian fields, 0 past the file's end (the checks below then fail).
std::uint64_t field(std::string_view f, std::uint64_t at, int size) {
  // The size is compared with the room left, not added to the offset: an offset near 2^64 taken
  // from a header would wrap the sum and pass.
  if (at > f.size() || static_cast<std::uint64_t>(size) > f.size() - at) return 0;
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) {
    v = (v << 8) | std::uint64_t{static_cast<unsigned char>(
                       f[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)])};
  }
  return v;
}

// Adds the file-backed part of a section when it lies inside the file.
void add_region(ExeLayout& layout, std::uint64_t file_size, std::uint64_t offset,
                std::uint64_t size, std::uint64_t address, RegionKind kind) {
  if (size == 0 || offset > file_size || size > file_size - offset) return;
  // The parser must have set image_size before it offers sections; while it is 0, no region is
  // taken.
  if (address >= layout.image_size || size > layout.image_size - address) return;
  layout.regions.push_back({offset, size, address, kind});
}

// Sorted by offset, overlaps dropped, at most as many as the updater takes.
void tidy(ExeLayout& layout) {
  std::sort(layout.regions.begin(), layout.regions.end(),
            [](const CodeRegion& a, const CodeRegion& b) { return a.offset < b.offset; });
  std::vector<CodeRegion> apart;
  for (const CodeRegion& r : layout.regions) {
    // Compared with the last region kept, whose end is exclusive: after 0 to 100, one starting at
    // 50 is dropped and one starting at 100 stays. The sum cannot wrap, as add_region has proved
    // the region inside the file.
    if (!apart.empty() && r.offset < apart.back().offset + apart.back().size) continue;
    apart.push_back(r);
  }
  if (apart.size() > kMostCodeRegions) apart.resize(kMostCodeRegions);
  layout.regions = std::move(apart);
}

std::optional<ExeLayout> read_pe(std::string_view f) {
  const std::uint64_t pe = field(f, 0x3C, 4);
  if (field(f, pe, 4) != 0x4550 || field(f, pe + 4, 2) != 0x8664) return std::nullopt;
  const std::uint64_t sections = field(f, pe + 6, 2);
  const std::uint64_t optional_size = field(f, pe + 20, 2);
  const std::uint64_t opt = pe + 24;
  if (field(f, opt, 2) != 0x20B) return std::nullopt;  // PE32+
  ExeLayout layout;
  layout.kind = ExeLayout::Kind::kPe;
  layout.image_base = field(f, opt + 24, 8);
  layout.image_size = field(f, opt + 56, 4);
  // The optional header's length comes from the file, so the table's place varies: with pe 0x80
  // and optional_size 0xF0, opt is 0x98 and the table starts at 0x188.
  const std::uint64_t table = opt + optional_size;
  for (std::uint64_t i = 0; i < sections; ++i) {
    const std::uint64_t s = table + 40 * i;
    // A table cut short refuses the whole file instead of giving part of a layout. The sum cannot
    // wrap: pe has 32 bits, the other parts 16 bits or little more.
    if (s + 40 > f.size()) return std::nullopt;
    const std::string_view name = f.substr(static_cast<std::size_t>(s), 8);
    const std::uint64_t virtual_size = field(f, s + 8, 4);
    const std::uint64_t address = field(f, s + 12, 4);
    const std::uint64_t raw_size = field(f, s + 16, 4);
    const std::uint64_t raw_at = field(f, s + 20, 4);
    const std::uint64_t flags = field(f, s + 36, 4);
    // Raw data may be padded past the virtual size, and the virtual size may run on into zeros the
    // file does not hold. The smaller of the two is in both: virtual 0x1234 and raw 0x1400 give
    // 0x1234.
    const std::uint64_t size = std::min(virtual_size, raw_size);
    // The order decides the kind: an executable section is code whatever its name, and .pdata must
    // be asked for before the data flag, or it would be taken for pointers.
    if ((flags & 0x20000020) != 0) {  // code, or executable
      add_region(layout, f.size(), raw_at, size, address, RegionKind::kCode);
    } else if (name.starts_with(".pdata")) {
      add_region(layout, f.size(), raw_at, size, address, RegionKind::kImageAddresses);
    } else if ((flags & 0x40) != 0 && !name.starts_with(".reloc")) {  // initialized data
      add_region(layout, f.size(), raw_at, size, address, RegionKind::kPointers);
    }
  }
  tidy(layout);
  if (layout.regions.empty()) return std::nullopt;
  return layout;
}

std::optional<ExeLayout> read_elf(std::string_view f) {
  // 64-bit, little-endian, x86-64.
  if (field(f, 4, 1) != 2 || field(f, 5, 1) != 1 || field(f, 18, 2) != 62) return std::nullopt;
  const std::uint64_t table = field(f, 0x28, 8);
  const std::uint64_t entry_size = field(f, 0x3A, 2);
  const std::uint64_t count = field(f, 0x3C, 2);
  if (entry_size < 64 || count == 0) return std::nullopt;
  ExeLayout layout;
  layout.kind = ExeLayout::Kind::kElf;
  struct Section {
    std::uint64_t name, type, flags, address, offset, size;
  };
  std::vector<Section> sections;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t s = table + entry_size * i;
    // With the table known to start inside the file, s cannot wrap: entry_size and count have 16
    // bits each, so their product stays below 2^32.
    if (table > f.size() || s + 64 > f.size()) return std::nullopt;
    sections.push_back({field(f, s, 4), field(f, s + 4, 4), field(f, s + 8, 8), field(f, s + 16, 8),
                        field(f, s + 24, 8), field(f, s + 32, 8)});
  }
  // Section names, where the file has them.
  const std::uint64_t names_index = field(f, 0x3E, 2);
  const auto name_of = [&](const Section& s) -> std::string_view {
    // A missing or broken name table does not refuse the file. The name is then empty, and a
    // section that is not executable counts as pointers.
    if (names_index >= sections.size()) return {};
    const Section& names = sections[static_cast<std::size_t>(names_index)];
    if (names.offset > f.size() || names.size > f.size() - names.offset || s.name >= names.size) {
      return {};
    }
    const std::string_view all = f.substr(static_cast<std::size_t>(names.offset + s.name),
                                          static_cast<std::size_t>(names.size - s.name));
    return all.substr(0, all.find('\0'));
  };
  constexpr std::uint64_t kAlloc = 0x2;
  constexpr std::uint64_t kExec = 0x4;
  constexpr std::uint64_t kNoBits = 8;
  for (const Section& s : sections) {
    // The image's size is the highest section end, found in a pass of its own because add_region
    // needs it. Sections without file bytes count too, as they take up addresses. Both bounds keep
    // the sum from wrapping.
    if ((s.flags & kAlloc) != 0 && s.address < (std::uint64_t{1} << 32) &&
        s.size < (std::uint64_t{1} << 32)) {
      layout.image_size = std::max(layout.image_size, s.address + s.size);
    }
  }
  if (layout.image_size > (std::uint64_t{1} << 32)) return std::nullopt;
  for (const Section& s : sections) {
    if ((s.flags & kAlloc) == 0 || s.type == kNoBits) continue;
    const std::string_view name = name_of(s);
    RegionKind kind = RegionKind::kPointers;
    if ((s.flags & kExec) != 0) {
      kind = RegionKind::kCode;
    } else if (name == ".eh_frame") {
      kind = RegionKind::kRelative;
    } else if (name == ".eh_frame_hdr") {
      kind = RegionKind::kFromRegion;
    }
    add_region(layout, f.size(), s.offset, s.size, s.address, kind);
  }
  tidy(layout);
  if (layout.regions.empty()) return std::nullopt;
  return layout;
}

}  // namespace

std::optional<ExeLayout> read_exe_layout(std::string_view file) {
  if (file.starts_with("MZ")) return read_pe(file);
  // The literal is split because a hex escape takes all the hex digits that follow, and E is one.
  if (file.starts_with("\x7f"
                       "ELF"))
    return read_elf(file);
  return std::nullopt;
}

std::optional<std::uint64_t> address_of(const ExeLayout& layout, std::uint64_t offset) {
  // Finds the first region that ends past the offset, which works because sorted, separate regions
  // have rising ends too. The region may still start after the offset, which then lies in a gap.
  // With a region at 0x400, size 0x200, address 0x1000, offset 0x450 gives 0x1050 and 0x600 is
  // outside.
  auto r = std::upper_bound(
      layout.regions.begin(), layout.regions.end(), offset,
      [](std::uint64_t at, const CodeRegion& region) { return at < region.offset + region.size; });
  if (r == layout.regions.end() || r->offset > offset) return std::nullopt;
  return r->address + (offset - r->offset);
}

}  // namespace bm::publish
