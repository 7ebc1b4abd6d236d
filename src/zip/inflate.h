// The raw deflate decoder (RFC 1951) and the CRC-32 under the ZIP reader.
// Exactly one implementation is built in: ISA-L (inflate_isal.cc, the
// default) or zlib (inflate_zlib.cc), chosen with -DUPDATER_INFLATE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bm {

// The decoder built in, for reports: "ISA-L" or "zlib".
const char* inflate_name();

// The CRC-32 of ZIP and gzip, continued over `size` more bytes; a new one
// starts from 0.
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t size);

// What one call of Inflater::take did.
struct InflateStep {
  enum class Outcome {
    kMore,     // the stream goes on: more room or more input is needed
    kEnd,      // the stream has ended and all its data has been taken
    kCorrupt,  // the data cannot be decoded
  };
  std::size_t produced = 0;
  Outcome outcome = Outcome::kMore;
};

// Decodes one stream at a time; reset() starts the next one and keeps the
// memory, which matters for archives of many small entries.
class Inflater {
 public:
  // None when the memory for the decoder's state cannot be had.
  static std::unique_ptr<Inflater> create();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater();

  void reset();
  // The next input bytes (at most 4 GiB - 1). They must stay valid and
  // unchanged until input_left() is 0 or the stream is reset.
  void feed(const unsigned char* data, std::size_t size);
  std::size_t input_left() const;
  // Decodes into `out`, up to `size` bytes. A step that produces nothing
  // with no input left means the stream stops short of its end.
  InflateStep take(unsigned char* out, std::size_t size);

 private:
  struct State;
  explicit Inflater(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace bm
