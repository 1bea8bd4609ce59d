// Verification of minisign signatures (Ed25519) with libsodium.
//
// A public key is given as the base64 text of a minisign public key file (its "untrusted
// comment:" line and its key line). A signature is the text of a minisign signature file:
//   untrusted comment: <free text>
//   <base64: algorithm (2 bytes) | key id (8) | Ed25519 signature (64)>
//   trusted comment: <text>
//   <base64: Ed25519 signature over (signature bytes | trusted comment text)>
// Algorithm "ED" signs the BLAKE2b-512 hash of the data (the form minisign makes by default);
// the legacy "Ed" signs the data itself. Both are accepted. The trusted comment's signature is
// always checked, so a comment cannot be swapped between signatures.
//
// All functions are pure and thread-safe. Failures are texts meant for the user.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quarnel::shell::updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  ///< "ED" (BLAKE2b-512 of the data) rather than legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  ///< without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

/// Reads the configured key: base64 of the public key file's text. White space around the
/// base64 text is ignored. Failure: "invalid updater public key: ...".
std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64_file);

/// Reads a public key file's text (comment line and key line; or the key line alone).
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);

/// Reads a signature file's text. Failure: "malformed signature: ...".
std::expected<Signature, std::string> parse_signature(std::string_view text);

/// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

/// Checks `signature` over `data` with `key`: the key ids must match, the data signature and
/// the trusted comment's signature must both verify. Failure texts:
///   "the update is signed with another key (key id X, expected Y)"
///   "signature verification failed: the download does not match its signature"
///   "signature verification failed: the trusted comment does not match its signature"
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data);

/// base64 (standard alphabet, padded) decoding; white space is not allowed inside.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace quarnel::shell::updater::minisign
