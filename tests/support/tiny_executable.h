// Executables in miniature for the reference transform's tests: a PE32+ or
// ELF64 x86-64 image whose code is functions that call each other (E8
// rel32), jump within themselves (E9, 0F 8x), load data RIP-relative
// (48 8D 05), with a table of 64-bit pointers to the functions and, in the
// PE, an exception table of each function's image addresses. A later
// version grows one function early on and one data object, so that nearly
// every reference after them changes while the code only moved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bm::test {

struct TinyExecutableOptions {
  bool pe = true;
  int version = 1;  // 2: function 3 is 29 bytes longer, object 2 16 bytes;
                    // 3: that, and a new function after function 5
  int functions = 300;
  std::uint32_t seed = 1;
};

namespace tiny_detail {

inline void put(std::string& s, std::size_t at, std::uint64_t v, int size) {
  if (s.size() < at + static_cast<std::size_t>(size)) s.resize(at + static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i)
    s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}
inline void add(std::string& s, std::uint64_t v, int size) { put(s, s.size(), v, size); }
inline std::size_t align(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

}  // namespace tiny_detail

inline std::string tiny_executable(const TinyExecutableOptions& o) {
  using namespace tiny_detail;
  const std::size_t text_at = 0x400;
  const std::uint64_t text_address = 0x1000;
  const std::uint64_t image_base = o.pe ? 0x140000000 : 0;
  // Function sizes and data objects, the same in both versions but for the
  // two that grew.
  std::uint32_t x = o.seed;
  const auto next = [&x] { return x = x * 1103515245u + 12345u; };
  // Functions by their number, the new one's the last; `order` in the file.
  const auto count = static_cast<std::size_t>(o.functions);
  std::vector<std::size_t> size(count + 1, 80);
  for (std::size_t f = 0; f < count; ++f) size[f] = 40 + (next() >> 8) % 200;
  if (o.version >= 2) size[3] += 29;
  std::vector<std::size_t> order;
  for (std::size_t f = 0; f < count; ++f) {
    order.push_back(f);
    if (o.version >= 3 && f == 5) order.push_back(count);
  }
  std::vector<std::size_t> object(64);
  for (std::size_t& s : object) s = 8 + (next() >> 8) % 120;
  if (o.version >= 2) object[2] += 16;
  std::vector<std::uint64_t> start(size.size());
  std::uint64_t at = text_address;
  for (const std::size_t f : order) {
    start[f] = at;
    at += size[f];
  }
  const std::uint64_t rdata_address = align(at, 0x1000);
  std::vector<std::uint64_t> object_at(object.size());
  std::uint64_t data_at = rdata_address + 8 * order.size();  // after the pointer table
  for (std::size_t i = 0; i < object.size(); ++i) {
    object_at[i] = data_at;
    data_at += object[i];
  }
  const std::uint64_t rdata_size = data_at - rdata_address;

  // The code: per function, filler and references; the filler's bytes the
  // same in both versions, the grown function's extra bytes in its middle.
  std::string text;
  for (const std::size_t f : order) {
    std::uint32_t y = o.seed * 7919u + static_cast<std::uint32_t>(f);
    const auto fill = [&y] { return y = y * 1103515245u + 12345u; };
    const std::size_t end = text.size() + size[f];
    std::size_t grown = o.version >= 2 && f == 3 ? 29 : 0;
    const std::size_t middle = text.size() + (size[f] - grown) / 2;
    while (text.size() + 6 <= end) {
      if (grown > 0 && text.size() >= middle) {
        text.append(grown, '\x90');
        grown = 0;
        continue;
      }
      const std::uint32_t kind = (fill() >> 12) % 8;
      const std::uint64_t here = text_address + text.size();
      if (kind == 0 || kind == 1) {  // call another function
        const std::uint64_t target = start[(fill() >> 10) % count];
        add(text, 0xE8, 1);
        add(text, target - (here + 5), 4);
      } else if (kind == 2 && text.size() + 7 <= end) {  // lea rax, [rip + object]
        const std::uint64_t target = object_at[(fill() >> 10) % object.size()];
        add(text, 0x48, 1);
        add(text, 0x8D, 1);
        add(text, 0x05, 1);
        add(text, target - (here + 7), 4);
      } else if (kind == 3) {  // jne to the function's start
        add(text, 0x0F, 1);
        add(text, 0x85, 1);
        add(text, start[f] - (here + 6), 4);
      } else {
        // Filler that never looks like a reference's opcode.
        for (int i = 0; i < 3; ++i) add(text, 0x10 + (fill() >> 16) % 0x30, 1);
      }
    }
    while (text.size() < end) add(text, 0xC3, 1);
  }

  std::string rdata;
  for (const std::size_t f : order) add(rdata, image_base + start[f], 8);
  for (std::size_t i = 0; i < object.size(); ++i) {
    for (std::size_t b = 0; b < object[i]; ++b) add(rdata, 'a' + (i + b) % 26, 1);
  }

  std::string pdata;
  const std::uint64_t pdata_address = align(rdata_address + rdata_size, 0x1000);
  for (const std::size_t f : order) {
    add(pdata, start[f], 4);
    add(pdata, start[f] + size[f], 4);
    add(pdata, rdata_address, 4);
  }

  const std::size_t rdata_at = align(text_at + text.size(), 0x200);
  const std::size_t pdata_at = align(rdata_at + rdata.size(), 0x200);
  std::string file(text_at, '\0');
  if (o.pe) {
    file[0] = 'M';
    file[1] = 'Z';
    put(file, 0x3C, 0x80, 4);
    put(file, 0x80, 0x4550, 4);
    put(file, 0x84, 0x8664, 2);
    put(file, 0x86, 3, 2);     // sections
    put(file, 0x94, 0xF0, 2);  // optional header's size
    const std::size_t opt = 0x98;
    put(file, opt, 0x20B, 2);
    put(file, opt + 24, image_base, 8);
    put(file, opt + 56, align(pdata_address + pdata.size(), 0x1000), 4);
    const struct {
      const char* name;
      std::uint64_t address, size, at, flags;
    } sections[] = {
        {".text", text_address, text.size(), text_at, 0x60000020},
        {".rdata", rdata_address, rdata.size(), rdata_at, 0x40000040},
        {".pdata", pdata_address, pdata.size(), pdata_at, 0x40000040},
    };
    std::size_t s = opt + 0xF0;
    for (const auto& section : sections) {
      for (std::size_t i = 0; section.name[i] != '\0'; ++i) file[s + i] = section.name[i];
      put(file, s + 8, section.size, 4);
      put(file, s + 12, section.address, 4);
      put(file, s + 16, align(section.size, 0x200), 4);
      put(file, s + 20, section.at, 4);
      put(file, s + 36, section.flags, 4);
      s += 40;
    }
  }
  file.resize(text_at);
  file += text;
  file.resize(rdata_at, '\0');
  file += rdata;
  if (o.pe) {
    file.resize(pdata_at, '\0');
    file += pdata;
  }
  file.resize(align(file.size(), 0x200), '\0');
  if (!o.pe) {
    // ELF header and three section headers (null, .text, .data.rel.ro) at
    // the end.
    const std::size_t table = file.size();
    file.replace(0, 4,
                 "\x7f"
                 "ELF");
    file[4] = 2;  // 64-bit
    file[5] = 1;  // little-endian
    file[6] = 1;
    put(file, 16, 3, 2);   // shared object
    put(file, 18, 62, 2);  // x86-64
    put(file, 0x28, table, 8);
    put(file, 0x3A, 64, 2);
    put(file, 0x3C, 3, 2);
    file.append(64, '\0');
    const auto section = [&](std::uint64_t flags, std::uint64_t address, std::uint64_t offset,
                             std::uint64_t length) {
      const std::size_t h = file.size();
      file.append(64, '\0');
      put(file, h + 4, 1, 4);  // progbits
      put(file, h + 8, flags, 8);
      put(file, h + 16, address, 8);
      put(file, h + 24, offset, 8);
      put(file, h + 32, length, 8);
    };
    section(0x6, text_address, text_at, text.size());
    section(0x3, rdata_address, rdata_at, rdata.size());
  }
  return file;
}

}  // namespace bm::test
