// The download's rules on a fake HTTP seam: what each kind of response does
// to the part on disk, and the backoff between attempts.
#include "client/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/crypto.h"
#include "support/faulty_platform.h"
#include "support/memory_platform.h"
#include "support/test_util.h"

namespace bm::client {
namespace {

using test::read_file;

// Serves one body from memory; each request is answered by the next script
// entry (the last one repeats).
class FakeHttp : public Http {
 public:
  struct Answer {
    int status = 0;  // 0: the usual, 206 for a range and 200 otherwise
    bool ignore_range = false;
    std::uint64_t cut_after = UINT64_MAX;      // body bytes sent before the connection drops
    std::optional<std::uint64_t> range_start;  // a wrong Content-Range start
    bool no_length = false;                    // no Content-Length
    bool no_range = false;                     // a 206 without Content-Range
    bool body_from_zero = false;               // whatever the range, the body from byte 0
    std::string extra;                         // sent after the body
    // Called after each piece sent, with the body bytes sent so far.
    std::function<void(std::uint64_t)> after_piece;
  };
  FakeHttp(std::string body, std::vector<Answer> script)
      : body_(std::move(body)), script_(std::move(script)) {}

  Status get(const HttpRequest& request, HttpReceiver& receiver) override {
    offsets.push_back(request.offset);
    const Answer a = script_[std::min(offsets.size() - 1, script_.size() - 1)];
    const bool ranged = request.offset > 0 && !a.ignore_range;
    const std::uint64_t start = ranged && !a.body_from_zero ? request.offset : 0;
    const std::string sent_body = body_.substr(start) + a.extra;
    HttpResponse response;
    response.status = a.status != 0 ? a.status : ranged ? 206 : 200;
    if (!a.no_length) response.content_length = sent_body.size();
    if (ranged && !a.no_range)
      response.range_start = a.range_start ? *a.range_start : request.offset;
    Status announced = receiver.on_response(response);
    if (!announced.ok()) return announced;
    if (response.status >= 300) return success();
    std::uint64_t sent = 0;
    for (std::uint64_t at = 0; at < sent_body.size(); at += 4096) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(4096, sent_body.size() - at));
      if (sent + n > a.cut_after) return Error{"http: connection reset"};
      Status taken = receiver.on_body(sent_body.data() + at, n);
      if (!taken.ok()) return taken;
      sent += n;
      if (a.after_piece) a.after_piece(sent);
    }
    return success();
  }

  std::vector<std::uint64_t> offsets;

 private:
  std::string body_;
  std::vector<Answer> script_;
};

using Answer = FakeHttp::Answer;
Answer whole() { return Answer(); }
Answer cut_after(std::uint64_t bytes) {
  Answer a;
  a.cut_after = bytes;
  return a;
}
Answer status(int code) {
  Answer a;
  a.status = code;
  return a;
}
Answer ignoring_range() {
  Answer a;
  a.ignore_range = true;
  return a;
}
Answer range_from(std::uint64_t start) {
  Answer a;
  a.range_start = start;
  return a;
}

Answer without_range() {
  Answer a;
  a.no_range = true;
  a.body_from_zero = true;
  return a;
}
Answer unbounded_with(std::string extra) {
  Answer a;
  a.no_length = true;
  a.extra = std::move(extra);
  return a;
}
Answer with(std::string extra) {
  Answer a;
  a.extra = std::move(extra);
  return a;
}

Offer offer_of(const std::string& body) {
  Offer offer;
  offer.kind = OfferKind::kPatch;
  offer.entry.size = body.size();
  offer.entry.sha256 = lower_hex(sha256_of(body).value());
  offer.entry.filename = "p.zip";
  offer.url = "https://cdn.example/p.zip";
  return offer;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() { os_.use_fake_clock(); }
  Result<Downloaded> download(FakeHttp& http, DownloadOptions options = {}) {
    return download_offer(os_, http, dir_.path(), offer_of(body_), options);
  }
  test::TempDir dir_;
  test::FaultyPlatform os_{test::real_os()};
  std::string body_ = test::noise(100000, 5);
};

// Every way a response can go, with where the next request starts and what
// ends on disk.
TEST_F(DownloadTest, EachResponseLeadsToTheRightNextRequest) {
  const struct {
    const char* what;
    std::vector<Answer> script;
    std::vector<std::uint64_t> offsets;
  } kCases[] = {
      {"whole at once", {whole()}, {0}},
      {"cut, then resumed where the part ends", {cut_after(40960), whole()}, {0, 40960}},
      {"a server that ignores ranges: the part restarts from the body's start",
       {cut_after(40960), ignoring_range()},
       {0, 40960}},
      {"a range from another offset: tried again",
       {cut_after(40960), range_from(4096), whole()},
       {0, 40960, 40960}},
      {"503 then fine", {status(503), whole()}, {0, 0}},
      {"a 206 without Content-Range is no resume: tried again at the same offset",
       {cut_after(40960), without_range(), whole()},
       {0, 40960, 40960}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    (void)test::real_os().delete_file(dir_ / "p.zip");
    FakeHttp http(body_, c.script);
    Result<Downloaded> got = download(http);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(http.offsets, c.offsets);
    EXPECT_EQ(read_file(got.value().archive), body_);
    EXPECT_FALSE(test::file_exists(dir_ / "p.zip.part"));
  }
}

// Whatever the server leaves out of its headers, the part never holds more
// than the feed's size: a body longer than the rest, with or without a
// Content-Length, after a resume too, is cut off and fetched again.
TEST_F(DownloadTest, ThePartNeverExceedsTheFeedsSize) {
  const struct {
    const char* what;
    std::vector<Answer> script;
    std::vector<std::uint64_t> offsets;
    // Taken from the network: a length that cannot fit stops the response
    // before its body, a body stops at the piece that does not fit.
    std::uint64_t received;
  } kCases[] = {
      {"whole, one byte more, no length", {unbounded_with("x"), whole()}, {0, 0}, 200001},
      {"resumed, a piece more, no length",
       {cut_after(40960), unbounded_with(std::string(5000, 'y')), whole()},
       {0, 40960, 0},
       40960 + 61440 + 100000},
      {"resumed, a length that counts the bytes on disk twice",
       {cut_after(40960), with(std::string(40960, 'z')), whole()},
       {0, 40960, 0},
       40960 + 0 + 100000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    (void)test::real_os().delete_file(dir_ / "p.zip");
    FakeHttp http(body_, c.script);
    DownloadOptions options;
    std::uint64_t most = 0;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
      EXPECT_EQ(total, body_.size());
      most = std::max({most, done, test::read_file(dir_ / "p.zip.part").size()});
    };
    Result<Downloaded> got = download(http, options);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(http.offsets, c.offsets);
    EXPECT_EQ(got.value().bytes_received, c.received);
    EXPECT_LE(most, body_.size());
    EXPECT_EQ(read_file(got.value().archive), body_);
  }
}

// Another writer changing the part's size under the download never leads
// to "done": the size checked is the disk's.
TEST_F(DownloadTest, DoneMeansTheFileOnDiskHasTheFeedsSize) {
  const struct {
    const char* what;
    std::function<void()> interfere;
  } kCases[] = {
      {"truncated after the last piece",
       [&] { ASSERT_TRUE(test::real_os().create_file(dir_ / "p.zip.part").ok()); }},
      {"appended to after the last piece",
       [&] {
         Result<std::unique_ptr<File>> f = test::real_os().open_write(dir_ / "p.zip.part");
         ASSERT_TRUE(f.ok());
         ASSERT_TRUE(f.value()->seek(body_.size()).ok());
         ASSERT_TRUE(write_all(*f.value(), "junk", 4).ok());
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    (void)test::real_os().delete_file(dir_ / "p.zip");
    Answer meddled;
    meddled.after_piece = [&](std::uint64_t sent) {
      if (sent == body_.size()) c.interfere();
    };
    FakeHttp http(body_, {meddled, whole()});
    Result<Downloaded> got = download(http);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(http.offsets, (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(read_file(got.value().archive), body_);
  }
}

// A file that keeps other bytes than were written to it (one bit of the
// 30000th byte flipped), as a failing disk or another writer would.
class FlippingFile : public File {
 public:
  explicit FlippingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    return inner_->read(buffer, size);
  }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    std::string bytes(static_cast<const char*>(data), size);
    if (at_ <= 30000 && 30000 < at_ + size) bytes[30000 - at_] ^= 4;
    Result<std::size_t> n = inner_->write(bytes.data(), size);
    if (n.ok()) at_ += n.value();
    return n;
  }
  Status seek(std::uint64_t offset) override {
    at_ = offset;
    return inner_->seek(offset);
  }
  Result<std::uint64_t> size() override { return inner_->size(); }

 private:
  std::unique_ptr<File> inner_;
  std::uint64_t at_ = 0;
};

// The first part made keeps flipped bytes.
class FlippingDisk : public test::FaultyPlatform {
 public:
  using FaultyPlatform::FaultyPlatform;
  Result<std::unique_ptr<File>> create_file(const Path& p, std::uint32_t mode) override {
    Result<std::unique_ptr<File>> f = FaultyPlatform::create_file(p, mode);
    if (!f.ok() || flipped_++ > 0) return f;
    return std::unique_ptr<File>(std::make_unique<FlippingFile>(std::move(f.value())));
  }

 private:
  int flipped_ = 0;
};

// The digest is of what the disk gives back, not of what the network gave:
// a part that holds other bytes is fetched again, never reported done.
TEST_F(DownloadTest, TheDigestIsOfTheBytesOnDisk) {
  FlippingDisk disk(test::real_os());
  disk.use_fake_clock();
  FakeHttp http(body_, {whole()});
  Result<Downloaded> got = download_offer(disk, http, dir_.path(), offer_of(body_), {});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(http.offsets, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(read_file(got.value().archive), body_);
}

// One download at a time owns the folder, and so its part: a second one
// while the first holds it stops at once and leaves the part alone.
TEST_F(DownloadTest, ASecondDownloadInTheFolderIsRefused) {
  test::write_file(dir_ / "p.zip.part", body_.substr(0, 1000));
  Result<std::unique_ptr<File>> held = test::real_os().lock_file(dir_ / kDownloadLockName);
  ASSERT_TRUE(held.ok()) << held.error();
  FakeHttp http(body_, {whole()});
  Result<Downloaded> got = download(http);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "another download is running in " + dir_.path().text());
  EXPECT_TRUE(http.offsets.empty());
  EXPECT_EQ(read_file(dir_ / "p.zip.part"), body_.substr(0, 1000));
  held.value().reset();
  got = download(http);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(http.offsets, std::vector<std::uint64_t>{1000});
}

// The folder keeps what the current offer names: older packages and parts
// go, what is not the client's stays; while a download runs there, a clean
// from elsewhere (a check) leaves it to that download.
TEST_F(DownloadTest, OnlyTheOfferedPackageStays) {
  auto names = [&] {
    std::vector<std::string> left;
    Result<std::vector<DirEntry>> entries = test::real_os().list_directory(dir_.path());
    EXPECT_TRUE(entries.ok());
    if (entries.ok()) {
      for (const DirEntry& e : entries.value()) left.push_back(e.name);
    }
    std::sort(left.begin(), left.end());
    return left;
  };
  for (const char* name : {"old.zip", "patch-1-2.zip.part", "notes.txt"}) {
    test::write_file(dir_ / name, "x");
  }
  ASSERT_TRUE(test::real_os().create_directories(dir_ / "saves.zip").ok());
  FakeHttp http(body_, {whole()});
  Result<Downloaded> got = download(http);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "p.zip", "saves.zip"}));

  // Up to date: no package is of use, unless a download is running.
  {
    Result<std::unique_ptr<File>> running = test::real_os().lock_file(dir_ / kDownloadLockName);
    ASSERT_TRUE(running.ok()) << running.error();
    ASSERT_TRUE(clean_download_folder(test::real_os(), dir_.path(), "").ok());
    EXPECT_TRUE(test::file_exists(dir_ / "p.zip"));
  }
  ASSERT_TRUE(clean_download_folder(test::real_os(), dir_.path(), "").ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "saves.zip"}));
}

// Waits between attempts double up to the cap, and a cancel during a wait
// ends the download at once with the part kept.
TEST_F(DownloadTest, BacksOffAndCancelsDuringTheWait) {
  FakeHttp http(body_, {cut_after(8192), status(503)});
  DownloadOptions options;
  options.max_attempts = 5;
  options.first_backoff_ms = 300;
  options.max_backoff_ms = 1000;
  Result<Downloaded> got = download(http, options);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "download of https://cdn.example/p.zip failed after 5 attempts: "
            "HTTP status 503");
  std::uint32_t waited = 0;
  for (std::uint32_t ms : os_.sleeps()) waited += ms;
  EXPECT_EQ(waited, 300u + 600u + 1000u + 1000u);
  EXPECT_EQ(read_file(dir_ / "p.zip.part"), body_.substr(0, 8192));

  std::atomic<bool> cancel{false};
  options.cancel = &cancel;
  options.progress = [&](std::uint64_t, std::uint64_t) { cancel = true; };
  FakeHttp cut(body_, {cut_after(4096)});
  got = download(cut, options);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "download cancelled");
  EXPECT_EQ(cut.offsets.size(), 1u);
}

// A rate limit holds the body to so many bytes a second on the platform's
// clock, waiting in slices a cancel can end; it can change while the
// download runs; a limit below twice the stall floor counts as that.
TEST_F(DownloadTest, ARateLimitPacesTheBodyAndCanChangeAsItRuns) {
  std::atomic<std::uint64_t> limit{0};
  const auto waited_for = [&](Answer answer, std::uint64_t bytes_per_second) {
    (void)test::real_os().delete_file(dir_ / "p.zip");
    (void)test::real_os().delete_file(dir_ / "p.zip.part");
    limit = bytes_per_second;
    FakeHttp http(body_, {std::move(answer)});
    test::FaultyPlatform os(test::real_os());
    os.use_fake_clock();
    DownloadOptions options;
    options.rate_limit = &limit;
    Result<Downloaded> got = download_offer(os, http, dir_.path(), offer_of(body_), options);
    EXPECT_TRUE(got.ok()) << got.error();
    std::uint64_t waited = 0;
    for (std::uint32_t ms : os.sleeps()) {
      EXPECT_LE(ms, 100u);
      waited += ms;
    }
    EXPECT_EQ(read_file(dir_ / "p.zip"), body_);
    return waited;
  };
  EXPECT_EQ(waited_for(whole(), 0), 0u);
  // 100000 bytes at 10000 a second.
  EXPECT_EQ(waited_for(whole(), 10000), 10000u);
  // 12 pieces of 4096 at 10000 a second, then the rest at 20000.
  Answer faster;
  faster.after_piece = [&](std::uint64_t sent) {
    if (sent == 12 * 4096) limit = 20000;
  };
  EXPECT_EQ(waited_for(faster, 10000), 49152u * 1000 / 10000 + (100000u - 49152) * 1000 / 20000);
  // Below the floor of 1024 a second: 2048.
  EXPECT_EQ(waited_for(whole(), 100), 100000u * 1000 / 2048);

  // A cancel ends the wait: the part so far is kept for the resume.
  limit = 4096;
  std::atomic<bool> cancel{false};
  DownloadOptions options;
  options.rate_limit = &limit;
  options.cancel = &cancel;
  (void)test::real_os().delete_file(dir_ / "p.zip");
  FakeHttp http(body_, {whole()});
  // The cancel comes during the pace of the third piece.
  options.progress = [&](std::uint64_t done, std::uint64_t) {
    if (done == 3 * 4096) cancel = true;
  };
  Result<Downloaded> got = download(http, options);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "download cancelled");
  EXPECT_EQ(read_file(dir_ / "p.zip.part"), body_.substr(0, 3 * 4096));
  std::uint64_t waited = 0;
  for (std::uint32_t ms : os_.sleeps()) waited += ms;
  EXPECT_EQ(waited, 2000u);  // the first two pieces' second each, and not one slice more
  // A pause is that cancel: the next call resumes where the part ends.
  cancel = false;
  limit = 0;
  options.progress = nullptr;
  FakeHttp resumed(body_, {whole()});
  got = download(resumed, options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(resumed.offsets, std::vector<std::uint64_t>{3 * 4096});
  EXPECT_EQ(read_file(dir_ / "p.zip"), body_);
}

// Mirrors: each URL answered by its own fake, the requests recorded in order.
class MirrorHttp : public Http {
 public:
  std::map<std::string, FakeHttp*> servers;
  std::vector<std::string> asked;  // "{url}@{offset}"
  Status get(const HttpRequest& request, HttpReceiver& receiver) override {
    asked.push_back(request.url + "@" + std::to_string(request.offset));
    return servers.at(request.url)->get(request, receiver);
  }
};

// The next mirror after a cut connection, a 5xx or a wrong digest, the part
// resumed there (anew after a wrong digest); a 404 drops that mirror only;
// a mirror not yet asked is asked without waiting.
TEST_F(DownloadTest, MirrorsTakeOverTheSamePart) {
  const std::string a = "https://a.example/p.zip";
  const std::string b = "https://b.example/p.zip";
  const std::string c = "https://c.example/p.zip";
  std::string wrong = body_;
  wrong[50000] ^= 1;
  const struct {
    const char* what;
    std::vector<Answer> at_a;
    std::string body_a;
    std::vector<Answer> at_b;
    std::vector<std::string> asked;
    std::uint32_t waited;
  } kCases[] = {
      {"a cut connection", {cut_after(8192)}, body_, {whole()}, {a + "@0", b + "@8192"}, 0},
      {"a 5xx", {status(503)}, body_, {whole()}, {a + "@0", b + "@0"}, 0},
      {"a 404 drops that mirror",
       {status(404)},
       body_,
       {cut_after(4096), whole()},
       {a + "@0", b + "@0", c + "@4096", b + "@8192"},
       500},
      {"a wrong digest starts anew on the next",
       {whole()},
       wrong,
       {whole()},
       {a + "@0", b + "@0"},
       0},
      {"round again after a wait",
       {cut_after(4096), whole()},
       body_,
       {cut_after(4096)},
       {a + "@0", b + "@4096", c + "@8192", a + "@12288"},
       500},
  };
  for (const auto& t : kCases) {
    SCOPED_TRACE(t.what);
    (void)test::real_os().delete_file(dir_ / "p.zip");
    (void)test::real_os().delete_file(dir_ / "p.zip.part");
    FakeHttp server_a(t.body_a, t.at_a);
    FakeHttp server_b(body_, t.at_b);
    FakeHttp server_c(body_, {cut_after(4096)});
    MirrorHttp http;
    http.servers = {{a, &server_a}, {b, &server_b}, {c, &server_c}};
    Offer offer = offer_of(body_);
    offer.url = a;
    offer.mirror_urls = {b, c};
    test::FaultyPlatform os(test::real_os());
    os.use_fake_clock();
    Result<Downloaded> got = download_offer(os, http, dir_.path(), offer, DownloadOptions{});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(read_file(dir_ / "p.zip"), body_);
    EXPECT_EQ(http.asked, t.asked);
    std::uint32_t waited = 0;
    for (std::uint32_t ms : os.sleeps()) waited += ms;
    EXPECT_EQ(waited, t.waited);
  }

  // Every mirror final: the download fails with that status.
  (void)test::real_os().delete_file(dir_ / "p.zip");
  FakeHttp gone(body_, {status(404)});
  MirrorHttp http;
  http.servers = {{a, &gone}, {b, &gone}};
  Offer offer = offer_of(body_);
  offer.url = a;
  offer.mirror_urls = {b};
  Result<Downloaded> got = download_offer(os_, http, dir_.path(), offer, DownloadOptions{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "HTTP status 404");
  EXPECT_EQ(http.asked, (std::vector<std::string>{a + "@0", b + "@0"}));
}

// A finished download that checks out is taken as it is; one that does not
// is fetched again.
TEST_F(DownloadTest, AFinishedFileIsCheckedNotTrusted) {
  test::write_file(dir_ / "p.zip", body_);
  FakeHttp http(body_, {whole()});
  Result<Downloaded> got = download(http);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(http.offsets.empty());

  std::string tampered = body_;
  tampered[5] ^= 1;
  test::write_file(dir_ / "p.zip", tampered);
  got = download(http);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(http.offsets, std::vector<std::uint64_t>{0});
  EXPECT_EQ(read_file(dir_ / "p.zip"), body_);
}

// Serves one text in pieces of 256 bytes, with or without its length.
class TextHttp : public Http {
 public:
  TextHttp(std::string text, bool with_length)
      : text_(std::move(text)), with_length_(with_length) {}
  Status get(const HttpRequest&, HttpReceiver& receiver) override {
    HttpResponse response;
    response.status = 200;
    if (with_length_) response.content_length = text_.size();
    Status announced = receiver.on_response(response);
    if (!announced.ok()) return announced;
    for (std::size_t at = 0; at < text_.size(); at += 256) {
      Status taken =
          receiver.on_body(text_.data() + at, std::min<std::size_t>(256, text_.size() - at));
      if (!taken.ok()) return taken;
    }
    return success();
  }

 private:
  std::string text_;
  bool with_length_;
};

// The feed's size limit holds to the byte, with a length and without one
// (the piece that would pass it is refused, not taken).
TEST(FeedFetchTest, TheFeedsSizeLimitHoldsToTheByte) {
  test::TempDir dir;
  ClientConfig config;
  config.feed_url = "https://cdn.example/brackmoss-feed.txt";
  config.install_dir = dir / "game";
  config.state_dir = dir / "state";
  config.download_dir = dir / "downloads";
  config.max_feed_bytes = 1000;
  const std::string refused =
      "fetch https://cdn.example/brackmoss-feed.txt: feed is more than the 1000 bytes accepted";
  const struct {
    std::size_t size;
    bool with_length;
    std::string error_start;
  } kCases[] = {
      {1000, false, "refusing the feed: "},
      {1001, false, refused},
      {1000, true, "refusing the feed: "},
      {1001, true,
       "fetch https://cdn.example/brackmoss-feed.txt: feed is 1001 bytes, more than the 1000 "
       "accepted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.with_length ? " with a length" : " without one"));
    TextHttp http(std::string(c.size, 'f'), c.with_length);
    Result<Offer> offer = check_for_update(test::real_os(), http, config, 0);
    ASSERT_FALSE(offer.ok());
    EXPECT_EQ(offer.error().substr(0, c.error_start.size()), c.error_start) << offer.error();
  }
}

// Package names resolve beside the feed by the URL rules: an empty path is
// "/", a query or fragment of the feed's URL is not part of its folder.
TEST(FeedFetchTest, PackageUrlsResolveBesideTheFeed) {
  const struct {
    const char* feed;
    const char* name;
    const char* url;
  } kCases[] = {
      {"http://host:8080", "p.zip", "http://host:8080/p.zip"},
      {"http://host:8080?channel=beta", "p.zip", "http://host:8080/p.zip"},
      {"http://host#top", "p.zip", "http://host/p.zip"},
      {"https://cdn.example/game/feed.txt?x=/y", "p 1.zip", "https://cdn.example/game/p%201.zip"},
      {"https://cdn.example/", "sub/p.zip", "https://cdn.example/sub/p.zip"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(resolve_url(c.feed, c.name), c.url) << c.feed;
  }
}

// A link planted where the download writes is never written through: the
// file it leads to keeps its bytes (or is never made), and the download
// ends as a file of its own.
class DownloadLinkTest : public ::testing::TestWithParam<test::Volume> {
 protected:
  test::TestVolume volume_{GetParam()};
  std::string body_ = test::noise(50000, 9);
};

TEST_P(DownloadLinkTest, ALinkAtThePartOrTheArchiveIsNeverFollowed) {
  Platform& os = volume_.os();
  const struct {
    const char* what;
    const char* link;
    bool target_exists;
  } kCases[] = {
      {"the part, to a longer file", "p.zip.part", true},
      {"the part, dangling", "p.zip.part", false},
      {"the archive, to a file", "p.zip", true},
      {"the archive, dangling", "p.zip", false},
  };
  const std::string theirs = test::noise(80000, 4);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Path outside = volume_ / "outside";
    const Path downloads = volume_ / "downloads";
    ASSERT_TRUE(os.create_directories(outside).ok());
    ASSERT_TRUE(os.create_directories(downloads).ok());
    const Path target = outside.join("player-file");
    if (c.target_exists) test::write_file(os, target, theirs);
    ASSERT_TRUE(volume_.create_link(downloads.join(c.link), target.text()).ok());
    FakeHttp http(body_, {whole()});
    Result<Downloaded> got = download_offer(os, http, downloads, offer_of(body_), {});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(os.entry_kind(got.value().archive), EntryKind::kFile);
    EXPECT_EQ(test::read_file(os, got.value().archive), body_);
    if (c.target_exists) {
      EXPECT_EQ(test::read_file(os, target), theirs);
    } else {
      EXPECT_FALSE(test::file_exists(os, target));
    }
    ASSERT_TRUE(os.remove_tree(volume_.root()).ok());
    ASSERT_TRUE(os.create_directories(volume_.root()).ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, DownloadLinkTest, ::testing::ValuesIn(test::kLinkVolumes),
                         test::VolumeName());

}  // namespace
}  // namespace bm::client
