// The download's rules on a fake HTTP seam: what each kind of response does
// to the part on disk, and the backoff between attempts.
#include "client/download.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/crypto.h"
#include "support/faulty_platform.h"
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
  };
  FakeHttp(std::string body, std::vector<Answer> script)
      : body_(std::move(body)), script_(std::move(script)) {}

  Status get(const HttpRequest& request, HttpReceiver& receiver) override {
    offsets.push_back(request.offset);
    const Answer a = script_[std::min(offsets.size() - 1, script_.size() - 1)];
    const bool ranged = request.offset > 0 && !a.ignore_range;
    const std::uint64_t start = ranged ? request.offset : 0;
    HttpResponse response;
    response.status = a.status != 0 ? a.status : ranged ? 206 : 200;
    response.content_length = body_.size() - start;
    if (ranged) response.range_start = a.range_start ? *a.range_start : start;
    Status announced = receiver.on_response(response);
    if (!announced.ok()) return announced;
    if (response.status >= 300) return success();
    std::uint64_t sent = 0;
    for (std::uint64_t at = start; at < body_.size(); at += 4096) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(4096, body_.size() - at));
      if (sent + n > a.cut_after) return Error{"http: connection reset"};
      Status taken = receiver.on_body(body_.data() + at, n);
      if (!taken.ok()) return taken;
      sent += n;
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

}  // namespace
}  // namespace bm::client
