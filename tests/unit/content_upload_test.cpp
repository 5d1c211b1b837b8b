// Uploads to the scheduling service's storage against its loopback stand-in: the part plan and
// checksums as the opening request states them, the presigned PUTs with only their signed
// headers, the completion, and every failure stopping where it stands.
#include <fstream>

#include "content/upload.h"
#include "core/process.h"
#include "core/text.h"
#include "fakes/metricool.h"
#include "library/settings.h"
#include "test_util.h"

using namespace keldrin;
using fakes::Metricool;

namespace {

// Route keys in the form "METHOD path", as script() and unscript() take them. The opening of an
// upload and its completion share one path and differ only in the method, which is also how
// requests() tells them apart.
const std::string kOpen = "PUT /api/v2/media/s3/upload-transactions";
const std::string kDone = "PATCH /api/v2/media/s3/upload-transactions";

// Sets only the status and the body; whatever else an Answer holds keeps its default.
Metricool::Answer answer(int status, std::string body) {
  Metricool::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Bytes that differ from range to range, so a wrong range shows in its checksum.
std::string write_fixture(const std::filesystem::path& path, std::size_t size) {
  // A xorshift generator with a fixed seed, so a given size yields the same bytes on every run.
  // The seed must not be zero: shifts and xors of zero stay zero, and all ranges of one size would
  // then share a checksum.
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the upload opens the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The checksum as the openssl program computes it for a range of the file.
std::string openssl_b64(const std::filesystem::path& file, std::size_t start, std::size_t size) {
  // tail counts bytes from 1, hence start + 1: the range starting at byte 8388608 is read with
  // "tail -c +8388609". A size of 0 gives the digest of empty input, which the empty file's case
  // needs. The path stands between single quotes, so it must not contain one.
  auto out =
      process::run({"bash", "-c",
                    fmt::format("tail -c +{} '{}' | head -c {} | openssl dgst -sha256 -binary | base64",
                                start + 1, file.string(), size)});
  EXPECT_TRUE(out && out->exit_code == 0);
  return out ? text::trim(out->out) : "";
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override { setup::TEST_BUILD = true; }
  void TearDown() override { setup::TEST_BUILD = false; }

  content::Mc client() {
    return {mc.token, mc.user_id, mc.blog_id, http::Client(mc.url("/api"), std::chrono::seconds(30))};
  }

  // The name matters beyond the file itself: the upload takes the extension and content type from
  // it. Progress pairs are appended to calls as (parts done, parts in total).
  Result<std::string> run(const std::string& name, std::size_t size) {
    auto path = dir / name;
    write_fixture(path, size);
    return content::upload(client(), path.string(),
                           [this](std::size_t d, std::size_t n) { calls.emplace_back(d, n); });
  }

  // Covers the API's requests only. PUTs to the storage are kept apart in mc.stored(), which is
  // why a whole upload still shows a single "PUT" here, the opening one.
  std::vector<Metricool::Seen> requests(const std::string& method) {
    std::vector<Metricool::Seen> out;
    for (auto& s : mc.seen())
      if (s.method == method) out.push_back(s);
    return out;
  }
  // Gives null unless there was exactly one opening request. A following at() then throws and
  // fails the test, so a missing or repeated request can't pass unnoticed.
  Json opening() {
    auto r = requests("PUT");
    return r.size() == 1 ? Json::parse(r[0].body) : Json();
  }
  Json completion() {
    auto r = requests("PATCH");
    return r.size() == 1 ? Json::parse(r[0].body) : Json();
  }

  Metricool mc;
  TempDir dir;
  std::vector<std::pair<std::size_t, std::size_t>> calls;
};

TEST_F(Upload, PartPlanAndChecksumsOfTheOpeningRequest) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
  };
  // Ranges are half-open, with the end not included. Parts hold 8 MiB, 8'388'608 bytes, so one
  // byte more makes a second part of size 1. The empty file still gets one part, from 0 to 0, and
  // both sizes around 5 MiB stay whole.
  const std::vector<Case> cases = {
      {0, {{0, 0}}},
      {5'242'879, {{0, 5'242'879}}},
      {5'242'880, {{0, 5'242'880}}},
      {8'388'609, {{0, 8'388'608}, {8'388'608, 8'388'609}}},
  };
  for (const auto& c : cases) {
    // Without this the earlier sizes' openings would still be listed and opening() would return
    // null.
    mc.clear();
    auto name = fmt::format("v{}.mp4", c.size);
    ASSERT_EQ(run(name, c.size), "https://cdn.test/converted.mp4") << c.size;
    Json parts = opening().at("parts");
    ASSERT_EQ(parts.size(), c.ranges.size()) << c.size;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto [start, end] = c.ranges[i];
      EXPECT_EQ(parts[i].at("startByte"), start) << c.size;
      EXPECT_EQ(parts[i].at("endByte"), end) << c.size;
      EXPECT_EQ(parts[i].at("size"), end - start) << c.size;
      // The expected value comes from another program reading the file on disk, so a mistake in
      // the uploader's own hashing or reading can't cancel itself out.
      EXPECT_EQ(parts[i].at("hash"), openssl_b64(dir / name, start, end - start)) << c.size << " part " << i;
    }
    // What the storage received is what the plan announced.
    auto stored = mc.stored();
    ASSERT_EQ(stored.size(), c.ranges.size());
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i].sha256, parts[i].at("hash"));
  }
}

TEST_F(Upload, ALargeMovInTwoPartsCarriesOnlyWhatIsSigned) {
  mc.set_uploads({.parts = 2});
  // The upper-case extension has to come out as "mov" below. At 9'000'000 bytes the second part
  // gets what is left after 8'388'608, which is 611'392.
  ASSERT_EQ(run("clip.MOV", 9'000'000), "https://cdn.test/converted.mp4");

  Json open = opening();
  EXPECT_EQ(open.at("contentType"), "video/quicktime");
  EXPECT_EQ(open.at("fileExtension"), "mov");
  EXPECT_EQ(open.at("resourceType"), "planner");
  auto stored = mc.stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].size, 8'388'608u);
  EXPECT_EQ(stored[1].size, 611'392u);
  for (auto& s : stored) {
    EXPECT_EQ(s.header("x-amz-checksum-sha256"), s.sha256) << s.target;
    // The storage PUT is made with the client that also serves the API, so headers and query
    // values meant for the API could ride along. None of these names is signed here, and none may
    // arrive.
    for (const char* h : {"Content-Type", "X-Mc-Auth", "Accept", "x-amz-sdk-checksum-algorithm"})
      EXPECT_EQ(s.headers.count(h), 0u) << h << " on " << s.target;
    EXPECT_EQ(s.target.find("userId"), std::string::npos);
    EXPECT_EQ(s.target.find("blogId"), std::string::npos);
  }
  // An etag's own quotation marks are part of its value and go back unchanged, hence the escaped
  // quotes inside the JSON strings.
  Json parts = completion().at("multipart").at("parts");
  EXPECT_EQ(parts, Json::parse(R"([{"etag":"\"etag-8388608-1\"","partNumber":1},
                                   {"etag":"\"etag-611392-2\"","partNumber":2}])"));
  EXPECT_EQ(completion().at("multipart").at("uploadId"), "up-1");
  EXPECT_EQ(completion().at("multipart").at("key"), "media/k1");
  // One report before the first part and one after each finished part, so two parts make three
  // calls.
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {1, 2}, {2, 2}}));
}

TEST(SignedHeaders, ReadFromTheAddressQuery) {
  struct Case {
    const char* address;
    std::vector<std::string> want;
  };
  // The parameter's name matches in any case and the header names come back in lower case. An
  // escaped semicolon counts as a separator in either spelling, %3B or %3b. An address without the
  // parameter, or without a query, signs nothing.
  const std::vector<Case> cases = {
      {"https://s.test/k?X-Amz-SignedHeaders=host;x-amz-checksum-sha256", {"host", "x-amz-checksum-sha256"}},
      {"https://s.test/k?a=1&X-Amz-SignedHeaders=content-type%3Bhost&b=2", {"content-type", "host"}},
      {"https://s.test/k?x-amz-signedheaders=CONTENT-TYPE%3bHost", {"content-type", "host"}},
      {"https://s.test/k?X-Amz-Signature=abc", {}},
      {"https://s.test/k", {}},
      // Only the semicolon is decoded.
      {"https://s.test/k?X-Amz-SignedHeaders=content%2Dtype", {"content%2dtype"}},
  };
  for (const auto& c : cases) EXPECT_EQ(content::signed_headers(c.address), c.want) << c.address;
}

TEST_F(Upload, SignedHeadersDecideWhatGoesAlong) {
  struct Case {
    std::string signed_names;
    bool type, checksum, algorithm;
  };
  const std::vector<Case> cases = {
      {"host;x-amz-checksum-sha256", false, true, false},
      {"content-type%3Bhost", true, false, false},
      {"CONTENT-TYPE%3bHost", true, false, false},
      {"host%3Bx-amz-sdk-checksum-algorithm%3Bx-amz-checksum-sha256", false, true, true},
  };
  for (const auto& c : cases) {
    mc.clear();
    // The simple form sends the whole file in one PUT without parts, so the single stored request
    // shows which headers the address brought along.
    mc.set_uploads({.simple = true, .signed_headers = c.signed_names});
    ASSERT_TRUE(run("a.m4v", 1000)) << c.signed_names;
    auto s = mc.stored().at(0);
    // A header that was not sent reads as the empty text, so these three lines check absence as
    // well as value.
    EXPECT_EQ(s.header("Content-Type"), c.type ? "video/mp4" : "") << c.signed_names;
    EXPECT_EQ(s.header("x-amz-checksum-sha256"), c.checksum ? s.sha256 : "") << c.signed_names;
    EXPECT_EQ(s.header("x-amz-sdk-checksum-algorithm"), c.algorithm ? "SHA256" : "") << c.signed_names;
    EXPECT_EQ(opening().at("fileExtension"), "m4v");
  }
}

TEST_F(Upload, FailuresStopWhereTheyStand) {
  // The opening tag and code take 32 characters, so the body is 1000 long. The error text keeps
  // its first 300: those 32 and 268 times "x".
  const std::string xml = "<Error><Code>AccessDenied</Code>" + std::string(1000 - 32, 'x');
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // the whole text, or its start when it ends in "…"
    std::size_t stored;
  };
  // The route and the answer are captured by value because the returned function runs later, in
  // the loop, when this call's parameters are gone.
  auto scripted = [&](const std::string& route, Metricool::Answer a) {
    return [this, route, a] { mc.script(route, a); };
  };
  // An address of the wrong type, such as the number 7, counts as missing. The port nobody listens
  // on is still loopback, so it passes the address check and fails only on connecting. A PUT the
  // storage refuses was still received and counts as stored.
  const std::vector<Case> cases = {
      {"opening refused", scripted(kOpen, answer(500, R"({"message":"boom"})")),
       "Metricool 500 Internal Server Error: boom", 0},
      {"simple without address",
       scripted(kOpen, answer(200, R"({"data":{"uploadType":"SIMPLE","fileUrl":"x"}})")),
       "Metricool gave no upload URL", 0},
      {"simple to plain http",
       scripted(kOpen, answer(200, R"({"uploadType":"simple","presignedUrl":"http://evil.test/x"})")),
       "Metricool gave no upload URL", 0},
      {"answer is an array", scripted(kOpen, answer(200, R"([{"uploadType":"simple"}])")),
       "Metricool gave no upload parts", 0},
      {"empty parts", scripted(kOpen, answer(200, R"({"uploadType":"multipart","parts":[]})")),
       "Metricool gave no upload parts", 0},
      {"part without address",
       scripted(kOpen, answer(200, R"({"parts":[{"partNumber":1,"presignedUrl":7}]})")),
       "Upload part has no URL", 0},
      {"part to plain http", [this] { mc.set_uploads({.part_url = "http://evil.test/x"}); },
       "Upload part has no URL", 0},
      {"part starting past the file", [this] { mc.set_uploads({.start_byte = 5000}); },
       "Upload part starts past the end of the file", 0},
      {"storage refuses", [this, xml] { mc.set_uploads({.storage_status = 403, .storage_body = xml}); },
       "Upload 403 Forbidden: " + xml.substr(0, 300), 1},
      {"storage not listening", [this] { mc.set_uploads({.part_url = "http://127.0.0.1:1/put/1"}); },
       "Upload: …", 0},
      {"completion without address",
       scripted(kDone, answer(200, R"({"data":{"convertedFileUrl":"","fileUrl":7}})")),
       "Upload finished but Metricool returned no file URL", 1},
      {"completion refused", scripted(kDone, answer(400, R"({"message":"Parts do not match"})")),
       "Metricool 400 Bad Request: Parts do not match", 1},
  };
  for (const auto& c : cases) {
    // Scripts and upload settings outlast a case, so all of them are reset before arrange() sets
    // up the one failure wanted.
    mc.clear();
    mc.unscript(kOpen);
    mc.unscript(kDone);
    mc.set_uploads({});
    c.arrange();
    auto got = run("f.mp4", 3000);
    ASSERT_FALSE(got) << c.name;
    // The ellipsis takes three bytes in UTF-8, so cutting three leaves the fixed start: "Upload:
    // …" has 11 bytes and is compared by its first 8. What follows depends on the system's own
    // message.
    if (c.want.ends_with("…"))
      EXPECT_TRUE(got.error().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << got.error();
    else
      EXPECT_EQ(got.error(), c.want) << c.name;
    EXPECT_EQ(mc.stored().size(), c.stored) << c.name;
    // The case's name decides this, so a new case that gets as far as the PATCH must have a name
    // starting with "completion".
    const bool reached_completion = c.name.starts_with("completion");
    EXPECT_EQ(requests("PATCH").size(), reached_completion ? 1u : 0u) << c.name;
    EXPECT_EQ(requests("PUT").size(), 1u) << c.name;
  }

  // An unreadable file asks nothing of anyone.
  mc.clear();
  auto missing = (dir / "gone.mp4").string();
  auto got = content::upload(client(), missing, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Can't read " + missing + ": ")) << got.error();
  EXPECT_TRUE(mc.seen().empty());

  // Outside a test build even the loopback address is plain http, and nothing goes there.
  setup::TEST_BUILD = false;
  // Called directly and not through upload(), which shows that put_presigned checks the address
  // itself.
  auto put = content::put_presigned(client().client, mc.storage("/put/1"), "bytes", "video/mp4", "x");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().starts_with("Upload: ")) << put.error();
  EXPECT_TRUE(mc.stored().empty());
}

TEST_F(Upload, WhatTheCompletionCarries) {
  const std::string put = mc.storage("/put/whole?X-Amz-SignedHeaders=host");
  struct Case {
    std::string name;
    Json opening;
    Json want;
  };
  // A missing fileUrl is replaced by the presigned address without its query, while an empty one
  // is passed on as it is. Parts without numbers are counted from 1 in their order. The huge
  // endByte is cut to the file's 30 bytes, so the last part has 30 - 20 = 10, as its etag shows.
  const std::vector<Case> cases = {
      {"simple without fileUrl",
       {{"uploadType", "Simple"}, {"presignedUrl", put}},
       {{"simple", {{"fileUrl", mc.storage("/put/whole")}}}}},
      {"simple with an empty fileUrl",
       {{"uploadType", "simple"}, {"presignedUrl", put}, {"fileUrl", ""}},
       {{"simple", {{"fileUrl", ""}}}}},
      {"parts without numbers, no key or id, end beyond the file",
       {{"uploadType", "multipart"},
        {"parts", Json::array({{{"startByte", 0}, {"endByte", 10}, {"presignedUrl", mc.storage("/put/a")}},
                               {{"startByte", 10}, {"endByte", 20}, {"presignedUrl", mc.storage("/put/b")}},
                               {{"startByte", 20},
                                {"endByte", 1'000'000'000'000'000'000},
                                {"presignedUrl", mc.storage("/put/c")}}})}},
       Json::parse(R"({"multipart":{"key":null,"uploadId":null,"parts":[
          {"etag":"\"etag-10-a\"","partNumber":1},{"etag":"\"etag-10-b\"","partNumber":2},
          {"etag":"\"etag-10-c\"","partNumber":3}]}})")},
  };
  for (const auto& c : cases) {
    mc.clear();
    // Cleared for each case, so the check after the loop sees the last case alone: three parts,
    // four reports.
    calls.clear();
    mc.script(kOpen, answer(200, Json{{"data", c.opening}}.dump()));
    ASSERT_EQ(run("v.mp4", 30), "https://cdn.test/converted.mp4") << c.name;
    EXPECT_EQ(completion(), c.want) << c.name;
  }
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));

  // No etag from the storage: the part completes with an empty one.
  mc.clear();
  mc.unscript(kOpen);
  mc.set_uploads({.etags = false});
  ASSERT_TRUE(run("v.mp4", 30));
  EXPECT_EQ(completion().at("multipart").at("parts"), Json::parse(R"([{"etag":"","partNumber":1}])"));

  // The converted address wins; an empty one gives way to the stored file's.
  mc.clear();
  mc.script(kDone, answer(200, R"({"data":{"convertedFileUrl":"","fileUrl":"https://cdn.test/f.mp4"}})"));
  EXPECT_EQ(run("v.mp4", 30), "https://cdn.test/f.mp4");
}

}  // namespace
