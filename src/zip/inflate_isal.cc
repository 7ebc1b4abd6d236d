#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "zip/inflate.h"

namespace bm {

const char* inflate_name() { return "ISA-L"; }

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return size == 0 ? crc : crc32_gzip_refl(crc, data, size);
}

// The state holds a 64 KiB output window of its own, hence one per reader,
// reused from entry to entry.
struct Inflater::State {
  inflate_state s;
};

std::unique_ptr<Inflater> Inflater::create() {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return nullptr;
  std::unique_ptr<Inflater> inflater(new (std::nothrow) Inflater(std::move(state)));
  if (inflater) inflater->reset();
  return inflater;
}

Inflater::Inflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inflater::~Inflater() = default;

void Inflater::reset() {
  isal_inflate_init(&state_->s);
  state_->s.crc_flag = ISAL_DEFLATE;  // raw deflate: no header, trailer or checksum
}

void Inflater::feed(const unsigned char* data, std::size_t size) {
  state_->s.next_in = const_cast<unsigned char*>(data);  // read only, whatever the type says
  state_->s.avail_in = static_cast<std::uint32_t>(size);
}

std::size_t Inflater::input_left() const { return state_->s.avail_in; }

InflateStep Inflater::take(unsigned char* out, std::size_t size) {
  inflate_state& s = state_->s;
  const auto room = static_cast<std::uint32_t>(
      std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
  s.next_out = out;
  s.avail_out = room;
  const int rc = isal_inflate(&s);
  InflateStep step;
  step.produced = room - s.avail_out;
  if (rc < 0) {
    step.outcome = InflateStep::Outcome::kCorrupt;
  } else if (s.block_state == ISAL_BLOCK_FINISH) {
    step.outcome = InflateStep::Outcome::kEnd;
  }
  return step;
}

}  // namespace bm
