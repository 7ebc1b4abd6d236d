#include "package/patch_account.h"

#include "base/path_index.h"

namespace bm {

namespace {

// The lambda holds `files` by reference and the index gives positions in it, so keep the vector
// alive and unchanged while the index is in use.
PathIndex index_of(const std::vector<MarkerFile>& files) {
  return PathIndex(files.size(),
                   [&files](std::size_t i) -> const std::string& { return files[i].relative; });
}

// Files shipped whole: each must be a file of the new build, of the sum its
// marker line gives.
void account_whole(const std::vector<MarkerFile>& new_files, const PathIndex& new_index,
                   const PatchContents& contents, PatchAccount& account) {
  for (std::size_t w = 0; w < contents.whole.size(); ++w) {
    const WholeFile& whole = contents.whole[w];
    const std::optional<std::size_t> i = new_index.find(whole.relative);
    if (!i) {
      account.problems.push_back({PatchFault::kWholeNotInNewBuild, w});
      continue;
    }
    // Claimed before the sums are compared, so a file that differs is reported once, as
    // kWholeDiffers, and not again by account_unchanged.
    account.arrivals[*i] = {Arrival::How::kWhole, w};
    // The marker cannot list its own digest; the signature covers it.
    const std::optional<FileSum>& listed = new_files[*i].sum;
    if (listed && whole.sum && *listed != *whole.sum) {
      account.problems.push_back({PatchFault::kWholeDiffers, w, *i});
    }
  }
}

// The description's deltas: each rebuilds one file of the new build that
// arrives no other way, from files of the base or new files already in
// place, by a stream the patch carries.
void account_deltas(const std::vector<MarkerFile>& new_files, const PathIndex& new_index,
                    const std::vector<MarkerFile>* base_files, const PathIndex* base_index,
                    const PatchContents& contents, PatchAccount& account) {
  const std::optional<PathIndex> stream_index =
      contents.streams
          ? std::optional<PathIndex>(PathIndex(contents.streams->size(),
                                               [&contents](std::size_t i) -> const std::string& {
                                                 return (*contents.streams)[i];
                                               }))
          : std::nullopt;
  std::vector<bool> stream_used(contents.streams ? contents.streams->size() : 0, false);
  for (std::size_t d = 0; d < contents.deltas.size(); ++d) {
    const PatchDelta& delta = contents.deltas[d];
    DeltaUse& use = account.deltas[d];
    if (stream_index) {
      use.stream =
          stream_index->find(contents.numbered_streams ? std::to_string(d + 1) : delta.target);
      if (use.stream) {
        stream_used[*use.stream] = true;
      } else {
        account.problems.push_back({PatchFault::kDeltaWithoutStream, d});
      }
    }
    use.target = new_index.find(delta.target);
    if (!use.target || !new_files[*use.target].sum) {
      use.target.reset();
      account.problems.push_back({PatchFault::kTargetNotInNewBuild, d});
    } else if (account.arrivals[*use.target].how != Arrival::How::kNone) {
      account.problems.push_back({PatchFault::kTargetArrivesTwice, d, *use.target});
    } else {
      account.arrivals[*use.target] = {Arrival::How::kRebuilt, d};
    }
    use.sources.resize(delta.sources.size());
    for (std::size_t k = 0; k < delta.sources.size(); ++k) {
      const PatchSource& source = delta.sources[k];
      if (source.from == SourceFrom::kNew) {
        // Only a file already in place and checked: shipped whole, or
        // rebuilt above. So no delta reads itself, a later file or a cycle.
        const std::optional<std::size_t> i = new_index.find(source.path);
        const bool ready =
            i && new_files[*i].sum &&
            (account.arrivals[*i].how == Arrival::How::kWhole ||
             (account.arrivals[*i].how == Arrival::How::kRebuilt && account.arrivals[*i].from < d));
        if (ready) {
          use.sources[k] = i;
        } else {
          account.problems.push_back({PatchFault::kSourceNotReady, d, 0, 0, k});
        }
        continue;
      }
      if (!base_index) continue;
      const std::optional<std::size_t> b = base_index->find(source.path);
      if (b && (*base_files)[*b].sum) {
        use.sources[k] = b;
      } else {
        account.problems.push_back({PatchFault::kSourceNotInBase, d, 0, 0, k});
      }
    }
  }
  for (std::size_t s = 0; s < stream_used.size(); ++s) {
    if (!stream_used[s]) account.problems.push_back({PatchFault::kStreamNotInDescription, s});
  }
}

// Every other file of the new build must be the base's, unchanged; the base's
// files the new build does not list are dropped.
void account_unchanged(const std::vector<MarkerFile>& new_files, const PathIndex& new_index,
                       const std::vector<MarkerFile>& base_files, const PathIndex& base_index,
                       PatchAccount& account) {
  for (std::size_t i = 0; i < new_files.size(); ++i) {
    if (account.arrivals[i].how != Arrival::How::kNone) continue;
    const MarkerFile& file = new_files[i];
    const std::optional<std::size_t> b = base_index.find(file.relative);
    if (!file.sum || !b || !base_files[*b].sum) {
      account.problems.push_back({PatchFault::kNotInBase, 0, i});
    } else if (*base_files[*b].sum != *file.sum) {
      account.problems.push_back({PatchFault::kChangedSinceBase, 0, i, *b});
    } else {
      account.arrivals[i] = {Arrival::How::kUnchanged, *b};
    }
  }
  for (std::size_t b = 0; b < base_files.size(); ++b) {
    if (!new_index.find(base_files[b].relative)) account.dropped.push_back(b);
  }
}

}  // namespace

PatchAccount account_patch(const std::vector<MarkerFile>& new_files,
                           const std::vector<MarkerFile>* base_files,
                           const PatchContents& contents) {
  PatchAccount account;
  account.arrivals.resize(new_files.size());
  account.deltas.resize(contents.deltas.size());
  const PathIndex new_index = index_of(new_files);
  const std::optional<PathIndex> base_index =
      base_files ? std::optional<PathIndex>(index_of(*base_files)) : std::nullopt;
  account_whole(new_files, new_index, contents, account);
  account_deltas(new_files, new_index, base_files, base_index ? &*base_index : nullptr, contents,
                 account);
  if (base_files) account_unchanged(new_files, new_index, *base_files, *base_index, account);
  return account;
}

}  // namespace bm
