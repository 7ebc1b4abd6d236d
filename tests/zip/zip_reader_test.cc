/*
 * Checks the ZIP reader against archives that `make_zip` builds in memory, comparing names, data
 * and exact error texts. An archive passes through three stages, `ZipReader::open`, `entry` and
 * `read`, and the helpers at the top turn a failure at any of them into text a test can compare.
 * Damaged archives are made by overwriting bytes at the offsets `ZipLayout` returns, so the
 * patches depend on the header layout `make_zip` writes. The reader goes on using the file it was
 * opened on, so the file has to outlive it, and a hook set on the file between two stages affects
 * just the later ones.
 */
#include "zip/zip_reader.h"

#include <gtest/gtest.h>

#include "support/test_util.h"
#include "zip/cp437.h"
#include "zip/zip_builder.h"

namespace bm::test {
namespace {

// Every entry's name and data, read through `chunk`-byte reads.
std::vector<std::pair<std::string, std::string>> read_all(File& file, std::size_t chunk = 8192) {
  // Failures are recorded with EXPECT and the entries gathered so far are still returned, so the
  // caller's comparison shows how far the reading got. An entry that cannot be opened ends the
  // list there.
  Result<ZipReader> reader = ZipReader::open(file);
  EXPECT_TRUE(reader.ok()) << reader.error();
  std::vector<std::pair<std::string, std::string>> out;
  if (!reader.ok()) return out;
  for (std::size_t i = 0; i < reader.value().size(); ++i) {
    Result<ZipEntryReader> entry = reader.value().entry(i);
    EXPECT_TRUE(entry.ok()) << entry.error();
    if (!entry.ok()) return out;
    std::string data;
    std::vector<char> buf(chunk);
    for (;;) {
      Result<std::size_t> n = entry.value().read(buf.data(), buf.size());
      EXPECT_TRUE(n.ok()) << n.error();
      // A count of 0 is the end of the data. An error also leaves this loop, and the partial data
      // is then listed under the entry's name.
      if (!n.ok() || n.value() == 0) break;
      data.append(buf.data(), n.value());
    }
    out.emplace_back(entry.value().entry().name, data);
  }
  return out;
}

// The text "(opened)" matches none of the expected errors, so an archive that opens against
// expectation shows up as a plain mismatch.
std::string open_error(std::string bytes) {
  MemoryFile f(std::move(bytes));
  Result<ZipReader> reader = ZipReader::open(f);
  return reader.ok() ? "(opened)" : reader.error();
}

// The "open: " prefix keeps a failure to open apart from a refusal by `entry`, which is what the
// callers test. `index` goes to `entry` unchecked, so that an index past the end can be tried too.
std::string entry_error(const std::string& bytes, std::size_t index) {
  MemoryFile f(bytes);
  Result<ZipReader> reader = ZipReader::open(f);
  if (!reader.ok()) return "open: " + reader.error();
  Result<ZipEntryReader> entry = reader.value().entry(index);
  return entry.ok() ? "(entry given)" : entry.error();
}

// Reads entry 0 to its end; gives the data and the error that ended it.
std::pair<std::string, std::string> read_entry(MemoryFile& f) {
  Result<ZipReader> reader = ZipReader::open(f);
  if (!reader.ok()) return {"", "open: " + reader.error()};
  Result<ZipEntryReader> entry = reader.value().entry(0);
  if (!entry.ok()) return {"", "entry: " + entry.error()};
  std::string data;
  char buf[8192];
  for (;;) {
    Result<std::size_t> n = entry.value().read(buf, sizeof buf);
    // The data read before the failure is kept, so a test can tell an error at the very end from
    // one at the start. An empty error text means that the entry ended normally. Nothing is
    // retried here: an interrupted read would count as the final error.
    if (!n.ok()) return {data, n.error()};
    if (n.value() == 0) return {data, ""};
    data.append(buf, n.value());
  }
}

// Gives 688,890 bytes: 30 fixed characters a line plus the digits of the line number. That is many
// times the 8192-byte buffers used below, so reading it takes many calls, while its repetition
// lets it deflate well.
std::string big_text() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i) + " of a compressible asset\n";
  return s;
}

TEST(ZipReader, ReadsStoredAndDeflatedEntries) {
  const std::string text = big_text();
  const std::string random = noise(70000);
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "zip32");
    // "empty" has method 8, so its stored data is not empty: deflate writes an end-of-block code
    // even for no input, and the reader has to decode that to no bytes. "dir/" is stored and
    // really has none.
    ZipLayout z = make_zip({{"a.txt", "hello", 0},
                            {"dir/", "", 0},
                            {"dir/big.txt", text, 8},
                            {"dir/random.bin", random, 0},
                            {"empty", "", 8}},
                           ZipOptions{zip64, ""});
    // One-byte reads make the decoder keep its state across each call. At 65536 the small entries
    // fit in one buffer, while the 70,000 random bytes and the long text still need more than one
    // read.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
      SCOPED_TRACE(chunk);
      MemoryFile f(z.bytes);
      auto all = read_all(f, chunk);
      const std::vector<std::pair<std::string, std::string>> expected = {{"a.txt", "hello"},
                                                                         {"dir/", ""},
                                                                         {"dir/big.txt", text},
                                                                         {"dir/random.bin", random},
                                                                         {"empty", ""}};
      EXPECT_EQ(all, expected);
    }
  }
}

// Entry data is read from its data start and never past its compressed size.
TEST(ZipReader, EntryReadsStayInsideTheEntry) {
  ZipLayout z = make_zip({{"a.bin", noise(50000), 0}, {"b.txt", big_text(), 8}});
  MemoryFile f(z.bytes);
  Result<ZipReader> reader = ZipReader::open(f);
  ASSERT_TRUE(reader.ok());
  for (std::size_t i = 0; i < 2; ++i) {
    // Opening has already read the directory and the end record, which lie behind all entry data,
    // so the mark must be cleared before each entry or it would stay at the end of the file.
    f.furthest_read = 0;
    Result<ZipEntryReader> entry = reader.value().entry(i);
    ASSERT_TRUE(entry.ok());
    char buf[8192];
    // Any non-zero start value will do; it just lets the loop make its first read.
    Result<std::size_t> n = std::size_t{1};
    while (n.ok() && n.value() > 0) n = entry.value().read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error();
    // `make_zip` leaves no gaps, so the first entry's data ends where the second local header
    // starts, and the second's ends at the directory. Testing for equality also shows that the
    // whole of the compressed data was read.
    const std::size_t data_end = i == 0 ? z.local[1] : z.directory;
    EXPECT_EQ(f.furthest_read, data_end);
  }
}

TEST(ZipReader, DecodesNames) {
  const std::string cafe_cp437 = "caf\x82";  // é in code page 437
  // Without flag bit 11 a name is read as code page 437; with it, as UTF-8. In the ill-formed case
  // 0xFF cannot start a sequence and 0xC3 lacks its continuation byte, so each becomes one U+FFFD,
  // while the "(" after them is kept. In the last case the field carries the CRC-32 of the stored
  // name, so its own text replaces that name.
  const struct {
    const char* what;
    ZipEntrySpec entry;
    std::string name;
  } kCases[] = {
      {"code page 437", {cafe_cp437, "x", 0}, "caf\xC3\xA9"},
      {"box drawing and nbsp", {"\xC9\xCD\xBB\xFF", "x", 0}, "\u2554\u2550\u2557\u00A0"},
      {"utf-8 flag", {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "x", 0, 1u << 11}, "日本.txt"},
      {"ill-formed utf-8", {"a\xFF\xC3(b", "x", 0, 1u << 11}, "a\uFFFD\uFFFD(b"},
      {"unicode path field",
       ZipEntrySpec(cafe_cp437, "x", 0)
           .with_extra(unicode_path_field(cafe_cp437, "d\xC3\xA9j\xC3\xA0")),
       "d\xC3\xA9j\xC3\xA0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryFile f(make_zip({c.entry}).bytes);
    auto all = read_all(f);
    // This must be an ASSERT, because the next line indexes the first element.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, c.name);
  }
}

TEST(ZipReader, Cp437TableCoversEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string text = cp437_to_utf8(all);
  // The lower half, control characters and the zero byte included, has to come through unchanged,
  // one byte each. That is why byte 0x80 starts at offset 128 of the result.
  EXPECT_EQ(text.substr(0, 128), all.substr(0, 128));
  // 0x80, 0x81 and 0x82 take two bytes of UTF-8 each, hence six bytes for three characters.
  EXPECT_EQ(text.substr(128, 6), "\u00C7\u00FC\u00E9");
  // 0x9E, 0xE0 and 0xFE: peseta, alpha, black square.
  EXPECT_EQ(cp437_to_utf8("\x9E\xE0\xFE"), "\u20A7\u03B1\u25A0");
}

// A name listed twice stays at its first position with the later record's data.
TEST(ZipReader, DuplicateNamesKeepFirstPositionAndLastData) {
  // The directory holds four records but three entries are expected: "a" stays at index 0 with the
  // data of the third record, and "c" moves up to index 2.
  MemoryFile f(make_zip({{"a", "first"}, {"b", "bee"}, {"a", "second"}, {"c", "sea"}}).bytes);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "second"}, {"b", "bee"}, {"c", "sea"}};
  EXPECT_EQ(read_all(f), expected);
}

// The same over a directory large enough to fill many blocks of names,
// with a name longer than a block (code page 437 turns each byte above 0x7F
// into two or three bytes of UTF-8) and names that come back in any order.
TEST(ZipReader, ManyEntriesWithDuplicates) {
  std::vector<ZipEntrySpec> specs;
  std::vector<std::pair<std::string, std::string>> expected;
  // 40,000 bytes still fit the 16-bit name length of the record. Each 0xE0 decodes to the two
  // bytes of U+03B1, which doubles the length.
  const std::string long_raw(40000, '\xE0');  // alpha: 80,000 bytes decoded
  std::string long_name;
  for (std::size_t i = 0; i < long_raw.size(); ++i) long_name += "\u03B1";
  for (int i = 0; i < 3000; ++i) {
    // The padding brings a name to between 80 and 84 bytes, so the 3000 records carry about 250 KB
    // of names. The number before ".pak" makes a new name unique.
    std::string name = "data/folder-" + std::to_string(i % 50) + "/" + std::string(60, 'x') + "-" +
                       std::to_string(i) + ".pak";
    std::string data = "contents " + std::to_string(i);
    if (i % 7 == 6) {  // again an earlier name, with new data
      const int earlier = (i * 31) % i;
      name = specs[static_cast<std::size_t>(earlier)].name;
      // The data is replaced in place, so the name keeps its first position in `expected`, as the
      // reader must keep it.
      for (auto& e : expected) {
        if (e.first == name) e.second = data;
      }
    } else {
      expected.emplace_back(name, data);
    }
    // `specs` gets a record on each pass, repeats included, whereas `expected` holds each name
    // once. Even passes are deflated and odd ones stored, so both ways of reading are mixed
    // through the directory.
    specs.emplace_back(name, data, static_cast<std::uint16_t>(i % 2 == 0 ? 8 : 0));
    // The long name goes in the middle, so ordinary names are added both before and after it.
    if (i == 1500) {
      specs.emplace_back(long_raw, "long", std::uint16_t{0});
      expected.emplace_back(long_name, "long");
    }
  }
  MemoryFile f(make_zip(specs).bytes);
  EXPECT_EQ(read_all(f), expected);
}

TEST(ZipReader, EntryRefusals) {
  // The literal is split because "AE" are hex digits and would otherwise be read as part of the
  // \x00 escape. The length 7 is given because the data holds zero bytes, at which a plain C
  // string would end.
  const std::string aes = extra_field(0x9901, std::string("\x02\x00"
                                                          "AE\x03\x08\x00",
                                                          7));
  // These archives all open; the refusal comes from `entry`. The combined cases fix the order of
  // the tests: flag bit 0 is looked at first, then the method, then the 0x9901 field. `make_zip`
  // encrypts nothing and writes data of any method but 8 unchanged, so the refusals rest on the
  // headers alone.
  const struct {
    const char* what;
    std::vector<ZipEntrySpec> entries;
    std::size_t index;
    std::string error;
  } kCases[] = {
      {"encrypted",
       {{"a", "x", 8, 1}},
       0,
       "unsupported Zip archive: Password required to decrypt file"},
      {"encrypted before method",
       {{"a", "x", 99, 1}},
       0,
       "unsupported Zip archive: Password required to decrypt file"},
      {"bzip2", {{"a", "x", 12}}, 0, "unsupported Zip archive: Compression method not supported"},
      {"method before aes",
       {ZipEntrySpec("a", "x", 99).with_extra(aes)},
       0,
       "unsupported Zip archive: Compression method not supported"},
      {"aes field without the flag",
       {ZipEntrySpec("a", "x", 8).with_extra(aes)},
       0,
       "The password provided is incorrect"},
      {"past the last entry", {{"a", "x"}}, 1, "specified file not found in archive"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(entry_error(make_zip(c.entries).bytes, c.index), c.error);
  }
}

TEST(ZipReader, SeekToEntryDataFails) {
  // The first entry is both encrypted and of an unsupported method, the second has just the
  // unsupported method. Each therefore has a later fault that must not be the one reported.
  ZipLayout z = make_zip({{"a", "x", 12, 1}, {"b", "x", 12}});
  for (std::size_t index : {0u, 1u}) {
    MemoryFile f(z.bytes);
    Result<ZipReader> reader = ZipReader::open(f);
    ASSERT_TRUE(reader.ok());
    // Set after `open`, which has to seek undisturbed to find the directory.
    f.on_seek = [](std::uint64_t) { return Error{"Input/output error (os error 5)"}; };
    Result<ZipEntryReader> entry = reader.value().entry(index);
    ASSERT_FALSE(entry.ok());
    // Encryption is tested before the seek, the method after it.
    EXPECT_EQ(entry.error(), index == 0
                                 ? "unsupported Zip archive: Password required to decrypt file"
                                 : "i/o error: Input/output error (os error 5)");
  }
}

TEST(ZipReader, DataFaults) {
  const std::string text = big_text();
  std::string deflated = deflate_raw(text);
  std::string corrupt = deflated;
  // The lowest bit marks the final block and the next two give its type; with all of them set the
  // type is 3, which deflate does not define. Decoding fails in the first byte, so no data is
  // delivered.
  corrupt[0] = static_cast<char>(0xFF);  // reserved block type
  // A wrong CRC can be noticed only once all data has been read, so the full length is delivered
  // before the error: 11 bytes for "stored data". `npos` means that the test does not fix how much
  // comes out, as for the stream cut in half.
  const struct {
    const char* what;
    ZipEntrySpec entry;
    std::size_t delivered;  // bytes given before the error
    std::string error;
  } kCases[] = {
      {"stored, bad crc", ZipEntrySpec("a", "stored data", 0).with_crc(1234), 11,
       "Invalid checksum"},
      {"deflated, bad crc", ZipEntrySpec("a", text, 8).with_crc(1234), text.size(),
       "Invalid checksum"},
      {"corrupt deflate", ZipEntrySpec("a", text, 8).with_raw(corrupt), 0,
       "corrupt deflate stream"},
      {"deflate stream cut short",
       ZipEntrySpec("a", text, 8).with_raw(deflated.substr(0, deflated.size() / 2)),
       std::string::npos, "corrupt deflate stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryFile f(make_zip({c.entry}).bytes);
    auto [data, error] = read_entry(f);
    EXPECT_EQ(error, c.error);
    if (c.delivered != std::string::npos) {
      EXPECT_EQ(data.size(), c.delivered);
    }
  }
}

// An interrupted read is reported as such and can be repeated without losing
// or repeating data; any other read error ends the stream with its text.
TEST(ZipReader, ReadErrorsInsideEntryData) {
  const std::string text = big_text();
  ZipLayout z = make_zip({{"a", text, 8}, {"b", noise(600000), 0}});
  for (std::size_t index : {0u, 1u}) {
    MemoryFile f(z.bytes);
    Result<ZipReader> reader = ZipReader::open(f);
    ASSERT_TRUE(reader.ok());
    Result<ZipEntryReader> entry = reader.value().entry(index);
    ASSERT_TRUE(entry.ok());
    int reads = 0;
    int interrupted = 0;
    // Odd calls fail and even calls pass, so each read of the file is interrupted once and
    // succeeds when repeated. The hook is set after `entry`, so it meets the reads of the entry's
    // data and not those of the headers.
    f.on_read = [&](std::uint64_t, std::size_t) -> std::optional<Error> {
      if (++reads % 2 == 0) return std::nullopt;
      ++interrupted;
      return Error{"Interrupted system call (os error 4)", ErrorKind::kInterrupted};
    };
    std::string data;
    char buf[8192];
    for (;;) {
      Result<std::size_t> n = entry.value().read(buf, sizeof buf);
      if (!n.ok()) {
        ASSERT_EQ(n.error_kind(), ErrorKind::kInterrupted);
        // `data` is left alone and the same call is made again. Bytes lost or given twice by the
        // interrupted call would show in the comparison below.
        continue;
      }
      if (n.value() == 0) break;
      data.append(buf, n.value());
    }
    // Three interruptions mean at least five calls, with two successful reads between them, so the
    // stored entry is shown to resume in the middle of its data. The deflated text is much smaller
    // in the file, so one is enough there.
    EXPECT_GE(interrupted, index == 0 ? 1 : 3);
    // This relies on `noise` giving the same bytes each time it is called with the same size.
    EXPECT_EQ(data, index == 0 ? text : noise(600000));
  }

  MemoryFile f(z.bytes);
  Result<ZipReader> reader = ZipReader::open(f);
  ASSERT_TRUE(reader.ok());
  Result<ZipEntryReader> entry = reader.value().entry(0);
  ASSERT_TRUE(entry.ok());
  f.on_read = [](std::uint64_t, std::size_t) -> std::optional<Error> {
    return Error{"Input/output error (os error 5)"};
  };
  char buf[100];
  Result<std::size_t> n = entry.value().read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  // The text comes through without the "i/o error: " prefix that `open` and `entry` put before a
  // file error.
  EXPECT_EQ(n.error(), "Input/output error (os error 5)");
}

// The archive file ends inside an entry's data.
TEST(ZipReader, ArchiveEndsInsideEntryData) {
  ZipLayout z = make_zip({{"a", noise(20000), 0}});
  // Claim more data than lies before the directory: the local header check
  // allows it, the data stream finds the file's end.
  set32(z.bytes, z.central[0] + 20, 0x7FFFFFF0);
  // The patched value is below 0xFFFFFFFF, so it is not taken as a sign that the real size is in a
  // ZIP64 field. Reading runs on through the directory and the end record to the end of the file,
  // with most of the claimed size still missing.
  MemoryFile f(z.bytes);
  auto [data, error] = read_entry(f);
  EXPECT_EQ(error, "failed to fill whole buffer");
}

// --------------------------------------------------------------- end record

std::string with_comment_length(std::string b, std::size_t end, std::uint32_t len) {
  // The comment length is the last field of the 22-byte end record, at offset 20. `b` is a copy,
  // so the caller's archive stays as it was.
  set16(b, end + 20, len);
  return b;
}

TEST(ZipReader, EndRecordFaults) {
  const ZipLayout z = make_zip({{"a", "x"}, {"b", "y"}});
  const ZipLayout z64 = make_zip({{"a", "x"}, {"b", "y"}}, ZipOptions{true, ""});
  // The patch helpers take the layout by value, so each case below damages one field of an
  // otherwise good archive.
  auto patch32 = [](ZipLayout l, std::size_t at, std::uint32_t v) {
    set32(l.bytes, at, v);
    return l.bytes;
  };
  auto patch16 = [](ZipLayout l, std::size_t at, std::uint32_t v) {
    set16(l.bytes, at, v);
    return l.bytes;
  };
  auto patch64 = [](ZipLayout l, std::size_t at, std::uint64_t v) {
    set64(l.bytes, at, v);
    return l.bytes;
  };
  // Makes exactly 22 bytes: signature, two zero disk numbers, two saturated counts, then zero
  // size, offset and comment length. The counts call for a ZIP64 locator, but nothing precedes the
  // record.
  std::string lone_end;  // only an end record, claiming ZIP64
  put32(lone_end, 0x06054b50);
  lone_end += std::string(4, '\0');
  put16(lone_end, 0xFFFF);
  put16(lone_end, 0xFFFF);
  lone_end += std::string(10, '\0');

  // Faults in the end records are reported by their own texts, not as a missing end record. In the
  // end record, offsets 4, 8, 10 and 16 are the disk number, the two counts and the directory's
  // offset. The ZIP64 record is 56 bytes long and its size field leaves out the first 12, giving
  // 44: so 43 is too small, and 45 reaches one byte into the locator.
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } kCases[] = {
      {"empty file", "", "invalid Zip archive: Could not find EOCD"},
      {"no signature", std::string(5000, 'x'), "invalid Zip archive: Could not find EOCD"},
      {"record cut short", z.bytes.substr(0, z.bytes.size() - 1),
       "i/o error: failed to fill whole buffer"},
      {"comment past the end", with_comment_length(z.bytes, z.end, 5),
       "invalid Zip archive: EOCD comment exceeds file boundary"},
      {"bytes after the comment", z.bytes + "trailing",
       "invalid Zip archive: Invalid EOCD comment length"},
      {"second disk", patch16(z, z.end + 4, 1),
       "invalid Zip archive: Multi-disk ZIP files are not supported"},
      {"entries on other disks", patch16(z, z.end + 8, 1),
       "invalid Zip archive: Multi-disk ZIP files are not supported"},
      {"directory past the record", patch32(z, z.end + 16, static_cast<std::uint32_t>(z.end)),
       "invalid Zip archive: Invalid CDFH offset in EOCD"},
      {"directory offset at a local header", patch32(z, z.end + 16, 0),
       "invalid Zip archive: No CDFH found"},
      {"saturated count, no locator", patch16(z, z.end + 10, 0xFFFF),
       "invalid Zip archive: Invalid zip64 locator digital signature header"},
      {"saturated count, no room for a locator", lone_end,
       "invalid Zip archive: EOCD64 Locator does not fit in file"},
      {"locator on another disk", patch32(z64, z64.locator + 16, 2),
       "invalid Zip archive: Multi-disk ZIP files are not supported"},
      {"locator points past itself", patch64(z64, z64.locator + 8, z64.locator),
       "invalid Zip archive: Invalid EOCD64 Locator CD offset"},
      {"no ZIP64 record at the locator's offset", patch64(z64, z64.locator + 8, z64.end64 - 1),
       "invalid Zip archive: Could not find EOCD64"},
      {"ZIP64 record too small", patch64(z64, z64.end64 + 4, 43),
       "invalid Zip archive: Low EOCD64 record size"},
      {"ZIP64 record too large", patch64(z64, z64.end64 + 4, 45),
       "invalid Zip archive: EOCD64 extends beyond EOCD64 locator"},
      {"gap before the locator",
       [&] {
         ZipLayout l = z64;
         // The locator moves back together with the end record behind it, and its pointer to the
         // ZIP64 record stays right. What no longer fits is the length: the record ends eight
         // bytes before the locator.
         l.bytes.insert(l.locator, 8, '\0');
         return l.bytes;
       }(),
       "invalid Zip archive: Invalid EOCD64: inconsistent length"},
      {"ZIP64 record on another disk", patch32(z64, z64.end64 + 16, 1),
       "invalid Zip archive: Invalid EOCD64: inconsistency with Locator data"},
      {"ZIP64 directory on another disk", patch32(z64, z64.end64 + 20, 1),
       "invalid Zip archive: Multi-disk ZIP files are not supported"},
      {"ZIP64 counts disagree", patch64(z64, z64.end64 + 24, 1),
       "invalid Zip archive: Invalid EOCD64: inconsistent number of files"},
      {"ZIP64 and 32-bit counts disagree", patch16(z64, z64.end + 10, 3),
       "invalid Zip archive: Invalid EOCD64: inconsistent number of files"},
      {"ZIP64 directory past its record", patch64(z64, z64.end64 + 48, z64.end64),
       "invalid Zip archive: Invalid CDFH offset in EOCD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open_error(c.bytes), c.error);
  }
}

// Faults inside the directory make the end record a false one; with no
// earlier candidate the archive has no end record at all.
TEST(ZipReader, DamagedDirectoryBehindIntactEndRecord) {
  const std::string raw = "caf\x82";
  const ZipLayout z = make_zip({{"a", "x"}, {raw, "y", 0}, {"c", "z"}});
  const std::size_t second = z.central[1];
  auto damaged = [&](const std::function<void(std::string&)>& f) {
    std::string b = z.bytes;
    f(b);
    return b;
  };
  // In a central record, offset 20 is the compressed size, 28 the name length and 42 the local
  // header's offset; in a local header, 28 is the length of the extra field. An extra length of
  // 5000 thus pushes the data start past the directory.
  const struct {
    const char* what;
    std::string bytes;
  } kCases[] = {
      {"second record's signature", damaged([&](std::string& b) { b[second] = 'X'; })},
      {"name runs past the directory",
       damaged([&](std::string& b) { set16(b, second + 28, 900); })},
      {"local header signature", damaged([&](std::string& b) { b[z.local[2]] = 'X'; })},
      {"local header at the directory", damaged([&](std::string& b) {
         // A local header has to lie before the directory, so an offset equal to the directory's
         // start is already out of range.
         set32(b, z.central[2] + 42, static_cast<std::uint32_t>(z.directory));
       })},
      {"data start past the directory",
       damaged([&](std::string& b) { set16(b, z.local[2] + 28, 5000); })},
      {"saturated size without ZIP64 field",
       damaged([&](std::string& b) { set32(b, z.central[0] + 20, 0xFFFFFFFF); })},
      {"more entries than records", damaged([&](std::string& b) {
         // Both counts are raised, so that they still agree and the fault is found on looking for
         // a fourth record, not by comparing the counts.
         set16(b, z.end + 8, 4);
         set16(b, z.end + 10, 4);
       })},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open_error(c.bytes), "invalid Zip archive: Could not find EOCD");
  }

  // Extra-field checks: a malformed block and the Unicode Path field.
  const struct {
    // The first field claims 16 bytes but has two; its literal is split because "ab" would extend
    // the \x00 escape. A Unicode Path field starts with a version byte and a four-byte CRC, so two
    // bytes cannot hold one. A field that fails its checks condemns the whole directory; the
    // reader does not fall back to the stored name.
    const char* what;
    std::string extra;
  } kExtras[] = {
      {"field runs past the block", std::string("\x99\x99\x10\x00"
                                                "ab",
                                                6)},
      {"unicode path with a wrong crc", unicode_path_field(raw, "caf\xC3\xA9", 0x12345678)},
      {"unicode path not utf-8", unicode_path_field(raw, "caf\xE9")},
      {"unicode path too short", extra_field(0x7075, "\x01\x02")},
  };
  for (const auto& c : kExtras) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        open_error(make_zip({{"a", "x"}, ZipEntrySpec(raw, "y", 0).with_extra(c.extra)}).bytes),
        "invalid Zip archive: Could not find EOCD");
  }
}

// An end record inside the archive comment is found first; when the
// directory it leads to cannot be read in full, the search goes on before it.
TEST(ZipReader, FalseEndRecordInCommentIsPassedOver) {
  const ZipLayout inner = make_zip({{"decoy", "not ours"}});
  // The decoy's central record and end record, to be placed in the comment.
  const std::string decoy = inner.bytes.substr(inner.directory);
  const std::size_t decoy_end = inner.end - inner.directory;
  // The decoy begins with its central record, so 42 and 30 are offsets in that record: the local
  // header's offset and the extra length. The intact decoy is accepted although the local header
  // it leads to belongs to "real.txt", so the name there is not compared with the one in the
  // directory.
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string first_name;
  } kCases[] = {
      {"intact decoy is taken", [](std::string&) {}, "decoy"},
      {"local header offset past the directory", [](std::string& d) { set32(d, 42, 0x7FFFFFFF); },
       "real.txt"},
      {"no local header at the offset", [](std::string& d) { set32(d, 42, 1); }, "real.txt"},
      {"extra field runs past the directory", [](std::string& d) { set16(d, 30, 99); }, "real.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string comment = decoy;
    c.damage(comment);
    ZipLayout outer = make_zip({{"real.txt", "payload"}}, ZipOptions{false, comment});
    // The decoy's directory is its own central record, now in the comment;
    // its local header offset 0 finds the outer archive's first header.
    const std::size_t comment_start = outer.end + 22;
    // The decoy's end record still holds the directory offset it had in the inner archive. It must
    // point to the comment, or the decoy would be rejected for that and not for the damage under
    // test. Its size field needs no change.
    set32(outer.bytes, comment_start + decoy_end + 16, static_cast<std::uint32_t>(comment_start));
    MemoryFile f(outer.bytes);
    Result<ZipReader> reader = ZipReader::open(f);
    ASSERT_TRUE(reader.ok()) << reader.error();
    ASSERT_EQ(reader.value().size(), 1u);
    // Both directories have one entry, so the name is what tells which of them was read.
    EXPECT_EQ(reader.value().info(0).name, c.first_name);
  }
}

// A file of `size` bytes that are all zero but for `head` at its start and
// `tail` at its end: a multi-gigabyte archive that costs no memory.
class SparseFile final : public File {
 public:
  SparseFile(std::string head, std::uint64_t size, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), size_(size) {}

  Result<std::size_t> read(void* buffer, std::size_t size) override {
    // `seek` holds `pos_` at or below `size_`, so this subtraction cannot wrap around; at the end
    // it gives 0.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - pos_));
    auto* out = static_cast<char*>(buffer);
    // `tail_` must not be longer than the file, or this would wrap around.
    const std::uint64_t tail_start = size_ - tail_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t at = pos_ + i;
      out[i] = at < head_.size()  ? head_[static_cast<std::size_t>(at)]
               : at >= tail_start ? tail_[static_cast<std::size_t>(at - tail_start)]
                                  : '\0';
    }
    pos_ += n;
    return n;
  }
  Result<std::size_t> write(const void*, std::size_t) override { return Error{"read-only"}; }
  Status seek(std::uint64_t offset) override {
    pos_ = std::min(offset, size_);
    return success();
  }
  Result<std::uint64_t> size() override { return size_; }

 private:
  std::string head_;
  std::string tail_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// The entry count of an end record is a claim, not a size to allocate: a
// damaged 1 TiB archive claiming twenty billion entries is refused like any
// damaged directory, instead of asking for terabytes up front.
TEST(ZipReader, HugeEntryCountDoesNotAllocateUpFront) {
  const ZipLayout z = make_zip({{"a", "x", 0}}, ZipOptions{true, ""});
  const std::uint64_t size = std::uint64_t{1} << 40;
  // The records that end the archive move to the end of the file; the
  // directory now runs from its one real record to the ZIP64 end record.
  std::string tail = z.bytes.substr(z.end64);
  const std::uint64_t end64 = size - tail.size();
  const std::uint64_t directory_size = end64 - z.directory;
  // 46 bytes is the smallest central record, so this is the highest count the directory's size
  // allows, about 23.9 billion. Offsets 24, 32 and 40 of the ZIP64 record are the two counts and
  // the directory size; the directory's offset, at 48, is still right. The 32-bit end record is
  // saturated and needs no change.
  set64(tail, 24, directory_size / 46);
  set64(tail, 32, directory_size / 46);
  set64(tail, 40, directory_size);
  // The locator follows the ZIP64 record in `tail`, and its pointer at offset 8 must name that
  // record's new place.
  set64(tail, z.locator - z.end64 + 8, end64);
  // Behind the one real record come zeros, so the second record has no signature, and reading the
  // directory stops there.
  SparseFile f(z.bytes.substr(0, z.end64), size, tail);
  Result<ZipReader> r = ZipReader::open(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid Zip archive: Could not find EOCD");
}

TEST(ZipReader, FileErrorsWhileOpening) {
  const std::string bytes = make_zip({{"a", "x"}}).bytes;
  {
    MemoryFile f(bytes);
    f.size_error = Error{"Bad file descriptor (os error 9)"};
    Result<ZipReader> r = ZipReader::open(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "i/o error: Bad file descriptor (os error 9)");
  }
  // Fail the first read, then each later one in turn: every failure while
  // looking for the end record and reading the directory is an i/o error.
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    MemoryFile f(bytes);
    int reads = 0;
    f.on_read = [&](std::uint64_t, std::size_t) -> std::optional<Error> {
      // Just one read fails, and a repeat of it would succeed. If `open` hid the failure by trying
      // again, it would succeed at `fail_at` 1 and break the check below.
      if (++reads != fail_at) return std::nullopt;
      return Error{"Input/output error (os error 5)"};
    };
    Result<ZipReader> r = ZipReader::open(f);
    if (r.ok()) {
      // The loop ends once `open` needs fewer reads than `fail_at`. Success at 3 or later means
      // that at least two different reads were made to fail and were reported.
      EXPECT_GT(fail_at, 2);
      break;
    }
    // The file's error must come through as it is, not be taken for a false end record, which
    // would end in "Could not find EOCD".
    EXPECT_EQ(r.error(), "i/o error: Input/output error (os error 5)");
  }
}

}  // namespace
}  // namespace bm::test
