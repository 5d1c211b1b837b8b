/*
 * Turns minisign key and signature texts into raw bytes and checks them with OpenSSL's Ed25519.
 * Both entry points split their text into lines and Base64-decode the ones that matter; the key id
 * and key from parsing are then what verification compares and checks against. Verification runs
 * from format to algorithm, key id, file signature and trusted comment, and the first failure ends
 * it with its own message.
 */
#include "shell/minisign.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/base64.h"

namespace keldrin::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into `text`, so its storage must outlive them. A final line break adds no empty
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The decoded 42 bytes are 2 for "Ed", 8 for the key id and 32 for the key.
Result<PublicKey> from_key_line(std::string_view line) {
  auto raw = base64::decode(trim(line));
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("invalid minisign public key");
  return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

bool ed25519_verify(std::string_view key, std::string_view sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Only 1 means a match; OpenSSL can also answer a negative number on errors, which must not read
  // as true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), out, &len, EVP_blake2b512(), nullptr) != 1)
    return fail("BLAKE2b is not available");
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  std::string decoded;
  if (!text.starts_with(kUntrusted)) {
    auto d = base64::decode(text);
    // A bare key line is valid Base64 too, but decodes to binary without the comment prefix, so it
    // is read from the original text.
    if (!d || !std::string_view(*d).starts_with(kUntrusted)) return from_key_line(text);
    decoded = std::move(*d);
    text = decoded;
  }
  auto ls = lines(text);
  if (ls.size() < 2) return fail("invalid minisign public key");
  return from_key_line(ls[1]);
}

Result<std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_file) {
  auto ls = lines(signature_file);
  if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
    return fail("the signature is not a minisign signature");
  auto sig = base64::decode(trim(ls[1]));
  auto global = base64::decode(trim(ls[3]));
  // 74 bytes are the 2-byte algorithm, the 8-byte key id and the 64-byte signature; the global
  // signature is 64 bytes with no header.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("the signature is not a minisign signature");
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail("unsupported signature algorithm");
  if (sig->substr(2, 8) != key.key_id) return fail("the signature was made with another key");
  std::string_view signature = std::string_view(*sig).substr(10, 64);

  std::string hashed;
  if (alg == "ED") {
    auto h = blake2b512(message);
    if (!h) return fail(h.error());
    hashed = std::move(*h);
    // `message` now views `hashed`, which is declared outside this block so that it still exists
    // when the signature is checked.
    message = hashed;
  }
  if (!ed25519_verify(key.key, signature, message)) return fail("the signature does not match the file");

  std::string_view comment = ls[2].substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, which ties the comment to this signature. Trimming the comment would change the signed
  // bytes.
  std::string signed_comment = std::string(signature) + std::string(comment);
  if (!ed25519_verify(key.key, *global, signed_comment))
    return fail("the trusted comment's signature does not hold");
  return std::string(comment);
}

}  // namespace keldrin::minisign
