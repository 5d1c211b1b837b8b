/*
 * Sends a video file to presigned storage addresses and returns the address where it ended up. The
 * file is read into one buffer, cut into a plan of hashed ranges and announced to the service,
 * whose answer decides between one PUT and a series of part PUTs. Each address is checked before
 * bytes go to it, and put_presigned sends just the headers named in that address's signature. The
 * etags collected on the way, or the stored file's address, form the closing PATCH, so the steps
 * cannot change order.
 */
#include "content/upload.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include "content/captions.h"
#include "core/ascii.h"
#include "core/base64.h"
#include "core/fileio.h"
#include "core/json_member.h"
#include "library/settings.h"

namespace keldrin::content {

namespace {

constexpr std::string_view kTransactions = "/v2/media/s3/upload-transactions";
// Files under 5 MiB are planned as a single range; larger ones are cut every 8 MiB.
constexpr std::size_t kWholeBelow = 5'242'880;
constexpr std::size_t kPartSize = 8'388'608;

// Half open: the end is the first byte not included, so the length is end minus start.
struct Range {
  std::size_t start;
  std::size_t end;
};

// The ranges cover the file in order without gaps, and only the last may be shorter. 20,000,000
// bytes give 0 to 8,388,608, on to 16,777,216, and on to 20,000,000. An empty file still gives one
// range, 0 to 0, and a 6 MiB file one part of its full size.
std::vector<Range> part_plan(std::size_t size) {
  if (size < kWholeBelow) return {{0, size}};
  std::vector<Range> out;
  for (std::size_t start = 0; start < size; start += kPartSize)
    out.push_back({start, std::min(size, start + kPartSize)});
  return out;
}

// The lowercased text after the last dot of the file name; a missing, empty or garbled one is "mp4".
std::string extension_of(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext.starts_with('.')) ext.erase(0, 1);
  // The extension travels inside a JSON request, which must be UTF-8, so text that the check would
  // alter is not used.
  if (ext.empty() || valid_utf8(ext) != ext) return "mp4";
  return text::lower_ascii(ext);
}

// Only a test build may send to its loopback stand-in over plain http.
bool test_loopback(std::string_view a) {
  constexpr std::string_view kLoopback = "http://127.0.0.1";
  if (!setup::TEST_BUILD || !a.starts_with(kLoopback)) return false;
  a.remove_prefix(kLoopback.size());
  // What follows the host must be nothing, a port or a path; otherwise a longer host name that
  // merely begins with these digits would pass.
  return a.empty() || a.front() == ':' || a.front() == '/';
}

// Presigned addresses come from the service's answer, so they must not lead the file anywhere
// but over TLS.
bool usable_address(const Json& v) {
  if (!v.is_string()) return false;
  std::string_view a = v.get_ref<const std::string&>();
  return a.starts_with("https://") || test_loopback(a);
}

// A non-negative integer member, else none.
std::optional<std::uint64_t> offset(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Parsed JSON holds non-negative integers as unsigned, while values built in code may be signed,
  // so both kinds are accepted. Negative numbers, fractions and strings give none, and the caller
  // then uses its default.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Unsigned bytes matter here: as signed chars, values from 0x80 up would be negative. Tab is
// allowed and empty text passes.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Any other answer, including one with no upload type, takes the multipart path and has to show a
// parts list there.
bool is_simple(const Json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("uploadType");
  return it != answer.end() && it->is_string() && text::lower_ascii(it->get<std::string>()) == "simple";
}

std::string text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lets the completion repeat the service's key and upload id exactly as received, whatever their
// type, with null for an absent one.
Json member_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

}  // namespace

std::string b64_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The buffer fits the largest digest; for SHA-256 the length comes back as 32, and just those
  // bytes are encoded.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Walks the query piece by piece and stops at the first matching parameter, whose name is compared
// without regard to case. A value of "content-type%3Bhost" gives "content-type" and "host".
std::vector<std::string> signed_headers(std::string_view address) {
  auto q = address.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = address.substr(q + 1);
  std::string value;
  bool found = false;
  while (!found) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (text::lower_ascii(piece.substr(0, eq)) == "x-amz-signedheaders") {
      if (eq != std::string_view::npos) value = piece.substr(eq + 1);
      found = true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!found) return {};
  std::string names;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Only the encoded semicolon is decoded, as it separates the names. Near the end of the text
    // compare looks at fewer than three characters and simply fails to match.
    if (value.compare(i, 3, "%3B") == 0 || value.compare(i, 3, "%3b") == 0) {
      names += ';';
      i += 2;
    } else {
      names += value[i];
    }
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto semi = names.find(';', start);
    // For the last name no semicolon is found, and substr cuts the oversized length down to what
    // remains.
    out.push_back(text::lower_ascii(std::string_view(names).substr(start, semi - start)));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// The signature covers a fixed set of headers, so the address itself decides which of the type and
// checksum arguments are sent. A status outside success becomes an error, not an empty etag.
Result<std::string> put_presigned(const http::Client& client, const std::string& address,
                                  std::string_view bytes, std::string_view content_type,
                                  std::string_view checksum) {
  auto names = signed_headers(address);
  auto is_signed = [&](std::string_view n) { return std::ranges::find(names, n) != names.end(); };
  // Empty values keep curl's own Content-Type and Accept out: only signed headers may go.
  http::Fields headers = {{"Content-Type", ""}, {"Accept", ""}};
  // Relies on Content-Type being the first entry in the list above.
  if (is_signed("content-type")) headers[0].second = std::string(content_type);
  if (is_signed("x-amz-checksum-sha256"))
    headers.emplace_back("x-amz-checksum-sha256", std::string(checksum));
  if (is_signed("x-amz-sdk-checksum-algorithm"))
    headers.emplace_back("x-amz-sdk-checksum-algorithm", "SHA256");
  http::Request req{
      .method = "PUT",
      .path = address,
      .query = {},
      .headers = std::move(headers),
      .body = http::Raw{.content_type = {}, .data = std::string(bytes)},
      .max_body = kMcMaxBody,
      // Redirects included: a presigned PUT never leaves TLS.
      .https_only = !test_loopback(address),
  };
  auto res = client.send(req);
  if (!res) return fail(fmt::format("Upload: {}", res.error()));
  std::string etag = res->header("etag").value_or("");
  if (!visible_ascii(etag)) etag.clear();
  if (res->ok()) return etag;
  const int status = static_cast<int>(res->status);
  const std::string_view reason = http::reason_phrase(status);
  // Reads like "Upload 403 Forbidden: " and the start of the body, cut to 300 characters; a status
  // without a known phrase leaves no double space.
  return fail(fmt::format("Upload {}{}{}: {}", status, reason.empty() ? "" : " ", reason,
                          truncate_chars(res->body, 300)));
}

Result<std::string> upload(const Mc& mc, const std::string& path, const UploadProgress& progress) {
  auto file = read_regular_file(path);
  if (!file) return fail(fmt::format("Can't read {}: {}", path, file.error()));
  // A view into the buffer, which must therefore live until the last part is sent.
  const std::string_view bytes = *file;
  const std::string ext = extension_of(path);
  const std::string type = ext == "mov" ? "video/quicktime" : "video/mp4";

  const std::vector<Range> plan = part_plan(bytes.size());
  std::vector<std::string> hashes;
  Json parts = Json::array();
  // Hashes are kept in plan order, since the lookup below pairs them with the ranges by index.
  for (auto [start, end] : plan) {
    hashes.push_back(b64_sha256(bytes.substr(start, end - start)));
    parts.push_back({{"endByte", end}, {"hash", hashes.back()}, {"size", end - start}, {"startByte", start}});
  }
  // The service usually hands back the planned ranges, whose checksums are known already.
  auto checksum = [&](std::size_t start, std::size_t end) {
    for (std::size_t i = 0; i < plan.size(); ++i)
      if (plan[i].start == start && plan[i].end == end) return hashes[i];
    return b64_sha256(bytes.substr(start, end - start));
  };
  auto opened = mc.send("PUT", kTransactions,
                        Json{{"contentType", type},
                             {"fileExtension", ext},
                             {"parts", std::move(parts)},
                             {"resourceType", "planner"}});
  if (!opened) return fail(opened.error());

  Json completion;
  if (is_simple(*opened)) {
    auto url = opened->find("presignedUrl");
    if (url == opened->end() || !usable_address(*url)) return fail("Metricool gave no upload URL");
    const std::string& address = url->get_ref<const std::string&>();
    // The whole file goes from the buffer read above, never a second copy of ours.
    auto sent = put_presigned(mc.client, address, bytes, type, checksum(0, bytes.size()));
    if (!sent) return fail(sent.error());
    auto file_url = opened->find("fileUrl");
    // Without a file address in the answer, the presigned one is used up to its question mark,
    // which drops the signature.
    std::string stored = file_url != opened->end() && file_url->is_string()
                             ? file_url->get<std::string>()
                             : address.substr(0, address.find('?'));
    completion = {{"simple", {{"fileUrl", std::move(stored)}}}};
  } else {
    const Json* list = nullptr;
    if (opened->is_object())
      if (auto it = opened->find("parts"); it != opened->end() && it->is_array() && !it->empty()) list = &*it;
    if (!list) return fail("Metricool gave no upload parts");
    const std::size_t n = list->size();
    Json done = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const Json& part = (*list)[i];
      // Stands in for a list entry that is not an object, so the lookups below find nothing and
      // the missing address ends the upload.
      const Json empty = Json::object();
      const Json& p = part.is_object() ? part : empty;
      // Parts without a number are counted from 1, so the first entry gets 1 and not 0.
      const std::int64_t number = int64_member(p, "partNumber").value_or(static_cast<std::int64_t>(i) + 1);
      const std::uint64_t start = offset(p, "startByte").value_or(0);
      // A missing end means the end of the file, and a larger one is cut back to it, so a part
      // never reads beyond the buffer.
      const std::uint64_t end =
          std::min<std::uint64_t>(offset(p, "endByte").value_or(bytes.size()), bytes.size());
      auto url = p.find("presignedUrl");
      if (url == p.end() || !usable_address(*url)) return fail("Upload part has no URL");
      // Tested before the subtraction below: these numbers are unsigned, so a start beyond the end
      // would wrap into a huge length.
      if (start > end) return fail("Upload part starts past the end of the file");
      // The callback may be empty, and calling an empty std::function throws. With three parts it
      // hears 0, 1 and 2 of 3 here, then 3 of 3 after the loop.
      if (progress) progress(i, n);
      std::string_view range = bytes.substr(start, end - start);
      auto etag =
          put_presigned(mc.client, url->get_ref<const std::string&>(), range, type, checksum(start, end));
      if (!etag) return fail(etag.error());
      // The etag must stay paired with its part number, as the completion lists both for each
      // part.
      done.push_back({{"etag", std::move(*etag)}, {"partNumber", number}});
    }
    if (progress) progress(n, n);
    completion = {{"multipart",
                   {{"key", member_or_null(*opened, "key")},
                    {"parts", std::move(done)},
                    {"uploadId", member_or_null(*opened, "uploadId")}}}};
  }

  auto finished = mc.send("PATCH", kTransactions, completion);
  if (!finished) return fail(finished.error());
  // The converted file is preferred; the plain address is used only when the first is absent or
  // empty.
  for (const char* key : {"convertedFileUrl", "fileUrl"})
    if (auto url = text_member(*finished, key); !url.empty()) return url;
  return fail("Upload finished but Metricool returned no file URL");
}

}  // namespace keldrin::content
