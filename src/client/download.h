// The download of the package an offer names, into a folder the game names:
// resumable (HTTP range requests after a cut connection or a restart of the
// game), checked as it is written (never more bytes than the feed's size;
// the SHA-256 the signed feed names), retried a bounded number of times with
// backoff, cancellable from another thread. Memory stays a few hundred KiB
// whatever the package's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/path.h"
#include "base/result.h"
#include "client/check.h"
#include "client/http.h"
#include "platform/platform.h"

namespace bm::client {

struct DownloadOptions {
  // Called from the downloading thread after each piece written: the bytes
  // of the package on disk so far, and its whole size.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Set from any thread to stop; the part downloaded is kept for the next
  // call to resume.
  const std::atomic<bool>* cancel = nullptr;
  // Attempts in all; a cut connection, a 5xx, a stall or a corrupt download
  // costs one. Waits first_backoff_ms before the second, doubling up to
  // max_backoff_ms.
  int max_attempts = 6;
  std::uint32_t first_backoff_ms = 500;
  std::uint32_t max_backoff_ms = 8000;
  // A response that moves fewer than floor_bytes_per_second bytes a second
  // for floor_seconds is a stall: a trickle would hold the game's update
  // for days.
  std::uint32_t floor_bytes_per_second = 1024;
  std::uint32_t floor_seconds = 60;
  // The most body bytes a second to take, so that a download running while
  // the player plays leaves the game its share of the line; read as the
  // download runs, so another thread can change it at any time (null or 0:
  // no limit). A limit below twice floor_bytes_per_second counts as that, so
  // that a limited download is never taken for a stall.
  const std::atomic<std::uint64_t>* rate_limit = nullptr;
};

struct Downloaded {
  Path archive;                      // {download_dir}/{filename}, checked
  std::uint64_t bytes_received = 0;  // body bytes taken from the network by this call
  int attempts = 0;                  // requests made by this call
};

// The name of the part being downloaded, beside the finished one, and of
// the lock a download holds in the folder.
inline constexpr char kPartSuffix[] = ".part";
inline constexpr char kDownloadLockName[] = ".brackmoss-download.lock";

// Deletes the packages and parts (names ending in ".zip" or ".zip.part") in
// `download_dir` other than `keep` and its part; the rest of the folder is
// left alone. Nothing to do when the folder is missing or a download runs
// there (it cleans for its own offer). `keep` may be empty (an installation
// up to date).
Status clean_download_folder(Platform& os, const Path& download_dir, const std::string& keep);

// Downloads `offer.entry` from `offer.url` as {download_dir}/{filename},
// moving on to the next of offer.mirror_urls (and round again) after a cut
// connection, a 5xx, a stall or a wrong digest, the part resumed there (a
// wrong digest starts it anew); a final status (a 404 of a mirror not yet
// filled) drops that URL for the rest of the call. A
// part left by an earlier call is resumed after its bytes are checked to be
// no more than the size; a finished file that is already there and checks
// out is taken as it is. A download whose digest differs is deleted and
// fetched again from its start. Done means the file on disk holds the
// feed's size and SHA-256 (hashed as read back from the disk). A link at
// the part or the archive is deleted, never written through; other packages
// in the folder are deleted (clean_download_folder). Errors: "download
// cancelled" (the part is kept), "another download is running in
// {download_dir}" (one download at a time owns the folder), a write error ("write
// {part}: ..."; the part is kept), a final HTTP status ("HTTP status 404")
// of every URL, or the last failure after max_attempts (at least one per URL).
Result<Downloaded> download_offer(Platform& os, Http& http, const Path& download_dir,
                                  const Offer& offer, const DownloadOptions& options);

}  // namespace bm::client
