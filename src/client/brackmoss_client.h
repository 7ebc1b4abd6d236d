/* The update client the game links: check for an update, download it, start
 * the updater. A C interface (C++ inside; no exception ever crosses it), so
 * that engines in C, C++ and, through P/Invoke, C# can call it. Every string
 * is UTF-8 and NUL-terminated.
 *
 * One client is used from one thread at a time (the game's worker thread,
 * say); only bmc_cancel and bmc_set_rate_limit may be called from any
 * thread, at any time. */
#ifndef BRACKMOSS_CLIENT_H
#define BRACKMOSS_CLIENT_H

#include <stdint.h>

#if defined(BMC_STATIC)
#define BMC_API
#elif defined(_WIN32)
#if defined(BMC_BUILDING)
#define BMC_API __declspec(dllexport)
#else
#define BMC_API __declspec(dllimport)
#endif
#else
#define BMC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bmc_client bmc_client;

/* Results of the calls. */
#define BMC_OK 0
#define BMC_FAILED 1    /* bmc_last_error says why */
#define BMC_CANCELLED 2 /* stopped by bmc_cancel; call it again (a download resumes) */
#define BMC_MISUSE 3    /* a null argument, or a call out of order */

/* What bmc_check found. */
#define BMC_UP_TO_DATE 0
#define BMC_PATCH 1 /* a patch from the installed build */
#define BMC_FULL 2  /* the full package */
/* An update of this installation was interrupted (its files may be of two
 * builds): download and start the updater as for BMC_FULL, or call
 * bmc_repair; the updater ends what was left, installs the full package and
 * relaunches the game. */
#define BMC_INTERRUPTED 3

/* Called from the downloading thread: bytes on disk so far, of `total`. */
typedef void (*bmc_progress_fn)(void* user, uint64_t done, uint64_t total);

/* A client for the feed at `feed_url` (https://.../brackmoss-feed.txt), the
 * installation in `install_dir`, with its memory in `state_dir` and its
 * downloads in `download_dir` (both made when missing; keep them across
 * runs, so a download resumes and an older feed is refused). Null when an
 * argument is null or memory is short. */
BMC_API bmc_client* bmc_create(const char* feed_url, const char* install_dir, const char* state_dir,
                               const char* download_dir);
BMC_API void bmc_destroy(bmc_client* client);

/* 1. Fetches and checks the signed feed; sets *kind to BMC_UP_TO_DATE,
 * BMC_PATCH, BMC_FULL or BMC_INTERRUPTED and *download_size to the bytes to
 * download (0 when up to date). An installation the feed's staged rollout
 * has not come to, or a halted one, is up to date (bmc_get_release_status
 * tells it is held back). Either pointer may be null. Fails while an
 * update of the installation is running ("an update of this installation is
 * running; check again when it has ended"). Each check is noted in the
 * client's log in the state folder (brackmoss-client.log, UTC times). */
BMC_API int bmc_check(bmc_client* client, int* kind, uint64_t* download_size);
/* The newest release's version after a successful check; "" before. */
BMC_API const char* bmc_offer_version(const bmc_client* client);

/* 2. Downloads what the last check offered, resuming an earlier part.
 * `progress` may be null. */
BMC_API int bmc_download(bmc_client* client, bmc_progress_fn progress, void* user);
/* Stops the running bmc_check or bmc_download within about a second, in
 * any state of its transfer: it returns BMC_CANCELLED. A cancel made while
 * neither runs stops the next one at its start. Each of them that returns
 * uses the cancel up, whatever its result. */
BMC_API void bmc_cancel(bmc_client* client);

/* The most bytes a second bmc_download takes from the network, so that a
 * download while the player plays leaves the game its share of the line; 0
 * (the default) for no limit. It holds from the next piece received, also
 * for a download running now; a limit below 2048 counts as 2048 (slower
 * would pass for a stalled server). A pause is bmc_cancel, and the next
 * bmc_download resumes where the part ends. */
BMC_API void bmc_set_rate_limit(bmc_client* client, uint64_t bytes_per_second);

/* 3. Starts the updater (`updater_path`) on the downloaded package, with
 * this process's id, to install it and relaunch `exe_path` (the game's
 * executable, directly in install_dir). The game should exit right after. */
BMC_API int bmc_start_updater(bmc_client* client, const char* updater_path, const char* exe_path);

/* One call for an installation that must be mended (BMC_INTERRUPTED) or that
 * a support desk wants installed anew: checks the feed for the full package
 * of the current release whatever is installed, downloads it and starts the
 * updater as bmc_start_updater does. */
BMC_API int bmc_repair(bmc_client* client, const char* updater_path, const char* exe_path);

/* What the installation and the state folder tell, without the network. */
#define BMC_UPDATE_NONE 0
#define BMC_UPDATE_RUNNING 1     /* the updater is working on the installation */
#define BMC_UPDATE_INTERRUPTED 2 /* a run stopped halfway: bmc_repair mends it */
typedef struct bmc_status {
  const char* installed_version; /* "" when not known to this client */
  const char* installed_build;   /* the build id, 64 hex digits; "" without a marker */
  int update;                    /* BMC_UPDATE_NONE, _RUNNING or _INTERRUPTED */
  /* The last line of the updater's last run on this installation, "[updater
   * ok]" or "[updater failed] {why}"; "" when its log holds none. */
  const char* last_updater_result;
  /* Why the last check failed (in this or an earlier run); "" when it
   * succeeded or none was made. */
  const char* last_check_error;
} bmc_status;
/* Fills *status; its texts stay valid until the next call on the client. */
BMC_API int bmc_get_status(bmc_client* client, bmc_status* status);

/* The channel the client follows and its feed's URL. A client starts on
 * "stable", the channel of the URL bmc_create names; a game that offers a
 * beta calls this after bmc_create with the player's choice, each time it
 * starts. `channel` is 1 to 32 of a-z, 0-9, "-" and "_" (else BMC_MISUSE).
 * Each channel keeps its own sequence in the state folder, so going back
 * from a beta to stable is no replay; a feed of format 2 must name the
 * channel it is read for (a format 1 feed serves "stable" only), and no feed
 * is trusted below the installed build's release order. The next bmc_check
 * reads the channel's feed. */
BMC_API int bmc_set_channel(bmc_client* client, const char* channel, const char* feed_url);

/* Adds a mirror of the feed's folder ("https://host/folder/"), tried after
 * the URL bmc_create names and the mirrors added before: the feed by its
 * file name there when a source cannot be reached, answers an error or
 * serves a feed that does not verify; the packages by their paths when a
 * download is cut, answers a 5xx or its digest is wrong (the part resumed
 * there). Mirrors a signed feed names are tried last. Every mirror is as
 * untrusted as the first: the signature and the digests decide. BMC_MISUSE
 * for anything but an http or https URL. */
BMC_API int bmc_add_mirror(bmc_client* client, const char* base_url);

/* What the last successful check found for the installed build, without
 * the network: the texts are "" and the flags 0 before a check, or once
 * another build is installed. */
typedef struct bmc_release_status {
  const char* channel;         /* the channel it checked */
  const char* offered_version; /* the release it offered; "" when up to date */
  /* 1: up to date only because the newest release is rolled out in stages
   * and this installation's turn has not come. */
  int held_back;
  /* 1: the installed version is below the feed's minimum: the game must
   * update before play (the rollout never holds such an installation back). */
  int update_required;
  int critical;              /* 1: the offered release is critical: update before play */
  const char* min_version;   /* the feed's minimum version; "" for none */
  const char* release_notes; /* a URL or a short text to show; "" for none */
} bmc_release_status;
/* Fills *status; its texts stay valid until the next call on the client. */
BMC_API int bmc_get_release_status(bmc_client* client, bmc_release_status* status);

/* The last failure's text; "" after a success. Valid until the next call. */
BMC_API const char* bmc_last_error(const bmc_client* client);

#ifdef __cplusplus
}
#endif

#endif /* BRACKMOSS_CLIENT_H */
