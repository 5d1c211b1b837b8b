#pragma once
#include <string>
#include <string_view>

#include "core/result.h"

// Verification of minisign signatures (Ed25519, plain "Ed" and pre-hashed "ED" forms).
namespace keldrin::minisign {

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes, raw Ed25519
};

// Reads a public key from the text of a minisign public-key file, from the Base64 text of such a
// file (the form the configuration keeps), or from the bare key line.
Result<PublicKey> parse_public_key(std::string_view text);

// Checks the text of a .minisig file against `message`: the signature over the file and the
// signature over the trusted comment must both hold. Answers the trusted comment.
Result<std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_file);

}  // namespace keldrin::minisign
