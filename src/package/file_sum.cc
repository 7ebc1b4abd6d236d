/*
 * Takes size, digest and any copy from the same pass over the file, so all of them describe the
 * same bytes.
 */
#include "package/file_sum.h"

namespace bm {

Result<FileSum> sum_of(File& in, std::span<char> buffer, const ReadPiece& also) {
  Sha256 hash;
  FileSum sum;
  for (;;) {
    Result<std::size_t> n = in.read(buffer.data(), buffer.size());
    if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
    if (!n.ok()) return n.error_value();
    // An empty file ends here on the first read: size 0, and `also` is not called.
    if (n.value() == 0) break;
    hash.update(buffer.data(), n.value());
    sum.size += n.value();
    if (also) {
      Status kept = also(std::string_view(buffer.data(), n.value()));
      if (!kept.ok()) return kept.error_value();
    }
  }
  Result<Sha256Digest> digest = hash.finish();
  if (!digest.ok()) return digest.error_value();
  sum.sha256 = digest.value();
  return sum;
}

}  // namespace bm
