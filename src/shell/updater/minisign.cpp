/*
 * Parses minisign public keys and signature files into fixed-size byte fields and verifies them
 * with libsodium's Ed25519. Both parsers split the text with lines_of and decode it with
 * decode_base64, check the exact byte count and the two-byte algorithm tag, then copy the key id
 * and the key or signature from fixed offsets. verify compares the key ids first, then checks the
 * data signature, and last the signature over the signature bytes joined with the trusted comment.
 */
#include "shell/updater/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace quarnel::shell::updater::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

void ensure_sodium() {
  // call_once makes concurrent first callers run sodium_init() only once; decode_base64 and verify
  // call this before they use libsodium.
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init() fails only when no randomness source exists; verification needs none.
    if (sodium_init() < 0) return;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

/// Splits text into lines, dropping a "\r" before each "\n" and one final empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == text.npos ? text.npos : nl - start);
    // The text "a", CR, LF, "b", LF gives the lines "a" and "b": the carriage return is cut here,
    // and after the last newline start equals the size, so no empty line follows.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == text.npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  ensure_sodium();
  if (text.empty()) return std::unexpected(std::string("empty base64 text"));
  // Every 4 base64 characters carry at most 3 bytes, plus slack for a partial group; a
  // 56-character key line gets a 45-byte buffer for its 42 decoded bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, so any white space is an error; the end check also
  // refuses text that decodes only in its first part, instead of returning that part.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(std::string("not valid base64"));
  out.resize(len);
  return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // minisign shows the id as a little-endian 64-bit number.
  std::string out;
  // The bytes are written from last to first, so the id bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201.
  for (std::size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  auto fail = [](std::string why) { return std::unexpected("invalid updater public key: " + why); };
  // Trimming first keeps leading or trailing blank lines out of the line count; a file is a
  // comment line followed by the key line, or the key line alone.
  auto lines = lines_of(trim(text));
  std::string_view key_line;
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix))
    key_line = lines[1];
  else if (lines.size() == 1 && !lines[0].starts_with(kUntrustedPrefix))
    key_line = lines[0];
  else
    return fail("expected a comment line and a key line");
  auto raw = decode_base64(trim(key_line));
  if (!raw) return fail("the key line is " + raw.error());
  if (raw->size() != kPublicKeyBytes)
    return fail(
        fmt::format("the key line holds {} bytes instead of {}", raw->size(), kPublicKeyBytes));
  if (raw->compare(0, 2, "Ed") != 0) return fail("unsupported key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// The setting wraps the whole key file in a second layer of base64, so the text is decoded here
// and its key line again inside parse_public_key_file.
std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64_file) {
  auto text = decode_base64(trim(base64_file));
  if (!text) return std::unexpected("invalid updater public key: the setting is " + text.error());
  return parse_public_key_file(*text);
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto fail = [](std::string why) { return std::unexpected("malformed signature: " + why); };
  // This text is not trimmed, so a blank line before the first line, or more than one newline at
  // the end, makes the count fail.
  auto lines = lines_of(text);
  if (lines.size() != 4) return fail(fmt::format("expected 4 lines, found {}", lines.size()));
  if (!lines[0].starts_with(kUntrustedPrefix))
    return fail("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("the third line is not a trusted comment");

  auto raw = decode_base64(lines[1]);
  if (!raw) return fail("the signature line is " + raw.error());
  if (raw->size() != kSignatureBytes)
    return fail(fmt::format("the signature line holds {} bytes instead of {}", raw->size(),
                            kSignatureBytes));
  Signature sig;
  // "ED" marks a signature over the BLAKE2b-512 hash of the data, and "Ed" one over the data
  // itself; both put the key id at bytes 2 to 9 and the signature at bytes 10 to 73.
  if (raw->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0)
    sig.prehashed = false;
  else
    return fail("unsupported signature algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);

  // Everything after the prefix is kept as it is, trailing spaces included, because verify checks
  // the signature over exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return fail("the trusted comment's signature is " + global.error());
  if (global->size() != 64)
    return fail(fmt::format("the trusted comment's signature holds {} bytes instead of 64",
                            global->size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data) {
  ensure_sodium();
  if (signature.key_id != key.key_id)
    return std::unexpected(
        fmt::format("the update is signed with another key (key id {}, expected {})",
                    key_id_text(signature.key_id), key_id_text(key.key_id)));

  int rc;
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                     key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                     key.key.data());
  }
  if (rc != 0)
    return std::unexpected(
        std::string("signature verification failed: the download does not match its signature"));

  // The global signature covers the 64 data-signature bytes followed by the trusted comment's
  // text, so it is checked only after the data signature has passed.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0)
    return std::unexpected(std::string(
        "signature verification failed: the trusted comment does not match its signature"));
  return {};
}

}  // namespace quarnel::shell::updater::minisign
