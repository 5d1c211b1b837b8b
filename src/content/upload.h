#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "content/metricool.h"
#include "core/http.h"
#include "core/result.h"

// A version's file reaching the scheduling service's storage in one upload transaction: opened
// with the service, the bytes sent to the presigned addresses it hands out (whole or in parts),
// then completed.
namespace keldrin::content {

// Called with (parts done, parts in all) before each part and once more at the end.
using UploadProgress = std::function<void(std::size_t done, std::size_t total)>;

// Runs on the caller's thread (a blocking-pool worker), one request after another, and takes no
// lock: the caller holds none. The file is read whole once. Answers the stored file's public
// address; a failure stops where it stands and leaves the transaction open on the service.
Result<std::string> upload(const Mc& mc, const std::string& path, const UploadProgress& progress);

// SHA-256 of the bytes in standard Base64 with padding (44 characters).
std::string b64_sha256(std::string_view bytes);

// One PUT of `bytes` to a presigned storage address, with only the headers its signature covers
// and nothing of the service's own (token, ids, Accept). Answers the "etag" header as sent (empty
// when absent or not plain visible ASCII).
Result<std::string> put_presigned(const http::Client& client, const std::string& address,
                                  std::string_view bytes, std::string_view content_type,
                                  std::string_view checksum);

// The lowercased names of the address's "x-amz-signedheaders" parameter; empty without one.
std::vector<std::string> signed_headers(std::string_view address);

}  // namespace keldrin::content
