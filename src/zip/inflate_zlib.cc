/*
 * Implements the raw deflate decoder and the CRC-32 on zlib. Input given to feed stays in the
 * z_stream, and repeated take calls draw it down until the stream ends; reset must come before the
 * next stream.
 */
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "zip/inflate.h"

namespace bm {

const char* inflate_name() { return "zlib"; }

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

struct Inflater::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Only a stream that inflateInit2 accepted is ended; create sets the flag after that call
  // succeeds.
  ~State() {
    if (ready) inflateEnd(&z);
  }
  z_stream z{};
  bool ready = false;
};

std::unique_ptr<Inflater> Inflater::create() {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return nullptr;
  // Negative window bits: raw deflate data, no zlib header or trailer.
  if (inflateInit2(&state->z, -MAX_WBITS) != Z_OK) return nullptr;
  state->ready = true;
  return std::unique_ptr<Inflater>(new (std::nothrow) Inflater(std::move(state)));
}

Inflater::Inflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inflater::~Inflater() = default;

void Inflater::reset() {
  inflateReset(&state_->z);
  // inflateReset leaves the input fields alone, so bytes left from the previous stream would
  // otherwise be decoded as the start of the next.
  state_->z.next_in = nullptr;
  state_->z.avail_in = 0;
}

void Inflater::feed(const unsigned char* data, std::size_t size) {
  state_->z.next_in = const_cast<unsigned char*>(data);  // read only, whatever the type says
  state_->z.avail_in = static_cast<uInt>(size);
}

std::size_t Inflater::input_left() const { return state_->z.avail_in; }

InflateStep Inflater::take(unsigned char* out, std::size_t size) {
  z_stream& z = state_->z;
  const auto room =
      static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
  z.next_out = out;
  z.avail_out = room;
  // Z_BUF_ERROR means no progress was possible, not bad data, so it stays kMore and the caller
  // decides whether input ran out.
  const int rc = inflate(&z, Z_NO_FLUSH);
  InflateStep step;
  step.produced = room - z.avail_out;
  if (rc == Z_STREAM_END) {
    step.outcome = InflateStep::Outcome::kEnd;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    step.outcome = InflateStep::Outcome::kCorrupt;
  }
  return step;
}

}  // namespace bm
