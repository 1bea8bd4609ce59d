/*
 * Checks the minisign parsers and verify against keys and signatures made by the real minisign
 * tool. A suite fixture generates two key pairs and one payload once, then signs the payload four
 * ways. Tests parse these texts and call verify with the release key. The parametrized suites
 * damage the payload or single lines of a signature and expect the exact refusal message, or feed
 * malformed texts and expect the parser's stated reason. The line helpers let a case rewrite one
 * line of a four-line signature and rebuild the text.
 */
#include "shell/updater/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "updater_support.h"

namespace quarnel::shell::updater::minisign {
namespace {

using fixture::read_text;
using fixture::TempDir;
using fixture::write_text;
using updater_testing::base64;
using updater_testing::KeyPair;

// Splits on '\n' without keeping the separators. A final newline adds no empty entry, so "a\nb\n"
// gives {"a","b"}. "a\n\nb" keeps the empty middle line, and empty text gives no lines at all.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Inverse of split_lines for the signature texts: every line gets a trailing '\n', so {"a","b"}
// becomes "a\nb\n" and an empty list becomes empty text.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

/// The key id as the minisign tool wrote it in the public key file's comment.
std::string tool_key_id(const KeyPair& k) {
  // The id is the last space-separated word of the file's first line. A 14-character id gets two
  // '0's in front; one of 16 or more is left as it is.
  auto first = split_lines(read_text(k.public_file))[0];
  // The tool prints the key id without leading zeros; ours is always 16 digits.
  std::string id = first.substr(first.rfind(' ') + 1);
  if (id.size() < 16) id.insert(0, 16 - id.size(), '0');
  return id;
}

/// Keys, a payload and its signatures, made once by the minisign tool.
class MinisignTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the slow tool calls happen only once. The temporary
  // directory must live until TearDownTestSuite because key() rereads the public key file on every
  // call.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    key_ = KeyPair::generate(dir_->path(), "release");
    other_ = KeyPair::generate(dir_->path(), "other");
    payload_ =
        "\x7f"
        "ELF pretend executable\n";
    // Appends 5000 bytes of i*31+7 wrapped to a char: i=0 gives 7, and i=9 gives 286, stored as
    // 30. Byte 100, which the bit-flip case changes, lies well inside the payload.
    for (int i = 0; i < 5000; ++i) payload_ += static_cast<char>(i * 31 + 7);
    auto file = dir_->path() / "payload";
    write_text(file, payload_);
    // The same file is signed four ways: in the default prehashed form, in the legacy form (third
    // argument true), by the other key, and by the release key over another trusted comment, which
    // the tampering cases splice from.
    signature_ = key_.sign(file, "timestamp:1 file:payload");
    legacy_ = key_.sign(file, "timestamp:1 file:payload", true);
    other_signature_ = other_.sign(file, "timestamp:1 file:payload");
    second_signature_ = key_.sign(file, "a different trusted comment");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Precondition: the tool's public key file parses, since the result is dereferenced directly.
  static PublicKey key() { return *parse_public_key_file(read_text(key_.public_file)); }

  // A view over the string's own storage, valid only while that string lives unchanged.
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  static std::unique_ptr<TempDir> dir_;
  static KeyPair key_, other_;
  static std::string payload_, signature_, legacy_, other_signature_, second_signature_;
};

std::unique_ptr<TempDir> MinisignTest::dir_;
KeyPair MinisignTest::key_, MinisignTest::other_;
std::string MinisignTest::payload_, MinisignTest::signature_, MinisignTest::legacy_,
    MinisignTest::other_signature_, MinisignTest::second_signature_;

TEST_F(MinisignTest, ConfiguredKeyTextIsReadWithItsKeyId) {
  std::string setting = key_.pubkey_setting();
  // The setting is the base64 of the whole public key file, comment line included. Padding it with
  // spaces and a newline checks that the parser ignores surrounding whitespace.
  EXPECT_EQ(setting.size(), 152u);
  auto parsed = parse_public_key_setting("  " + setting + "\n");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(key_id_text(parsed->key_id), tool_key_id(key_));
}

TEST_F(MinisignTest, BothSignatureFormsVerify) {
  // The pointer comparison tells the two forms apart: only signature_ must come out prehashed.
  for (const std::string* text : {&signature_, &legacy_}) {
    auto sig = parse_signature(*text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, text == &signature_);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:payload");
    auto ok = verify(key(), *sig, bytes(payload_));
    EXPECT_TRUE(ok) << ok.error();
  }
}

TEST_F(MinisignTest, SignatureByAnotherKeyIsRefusedByKeyId) {
  auto sig = parse_signature(other_signature_);
  ASSERT_TRUE(sig);
  // The other key's signature parses fine. verify must refuse it, and the message must name both
  // ids in the tool's zero-padded form.
  auto ok = verify(key(), *sig, bytes(payload_));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "the update is signed with another key (key id " + tool_key_id(other_) +
                            ", expected " + tool_key_id(key_) + ")");
}

// One way of damaging a good payload or signature, together with the message verify must give.
// name becomes the test's suffix.
struct Tampering {
  const char* name;
  /// Changes the data or the signature text.
  std::function<void(std::string& data, std::string& signature, const std::string& other,
                     const std::string& second)>
      damage;
  const char* message;
};

constexpr const char* kDataMismatch =
    "signature verification failed: the download does not match its signature";
constexpr const char* kCommentMismatch =
    "signature verification failed: the trusted comment does not match its signature";

class MinisignTampering : public MinisignTest, public ::testing::WithParamInterface<Tampering> {};

TEST_P(MinisignTampering, IsRefused) {
  // Each case runs against both the prehashed and the legacy signature. Each round starts from
  // fresh copies, so damage from one round never leaks into the next.
  for (bool legacy : {false, true}) {
    std::string data = payload_;
    std::string signature = legacy ? legacy_ : signature_;
    GetParam().damage(data, signature, other_signature_, second_signature_);
    auto sig = parse_signature(signature);
    // Each damage keeps the text parseable, so the refusal has to come from verify.
    ASSERT_TRUE(sig) << sig.error();
    auto ok = verify(key(), *sig, bytes(data));
    ASSERT_FALSE(ok) << (legacy ? "legacy" : "prehashed");
    EXPECT_EQ(ok.error(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignTampering,
    ::testing::Values(
        Tampering{"OneDataBitFlipped",
                  [](std::string& d, std::string&, auto&, auto&) { d[100] ^= 0x01; },
                  kDataMismatch},
        Tampering{"DataCutShort",
                  [](std::string& d, std::string&, auto&, auto&) { d.resize(d.size() / 2); },
                  kDataMismatch},
        Tampering{"DataExtended", [](std::string& d, std::string&, auto&, auto&) { d += '\0'; },
                  kDataMismatch},
        Tampering{"OtherKeysSignatureUnderThisKeyId",
                  [](std::string&, std::string& s, const std::string& other, auto&) {
                    // Keep this key's algorithm and id, take the other key's signature bytes.
                    auto mine = split_lines(s);
                    auto theirs = split_lines(other);
                    // The decoded line holds 2 algorithm bytes, an 8-byte key id and a 64-byte
                    // signature. Replacing bytes 10 to 73 keeps this key's id, so only the data
                    // check can refuse it.
                    auto a = *decode_base64(mine[1]);
                    auto b = *decode_base64(theirs[1]);
                    a.replace(10, 64, b.substr(10, 64));
                    mine[1] = base64(a);
                    s = join_lines(mine);
                  },
                  kDataMismatch},
        Tampering{"TrustedCommentEdited",
                  [](std::string&, std::string& s, auto&, auto&) {
                    auto lines = split_lines(s);
                    lines[2] = "trusted comment: timestamp:2 file:payload";
                    s = join_lines(lines);
                  },
                  kCommentMismatch},
        Tampering{"GlobalSignatureOfAnotherComment",
                  [](std::string&, std::string& s, auto&, const std::string& second) {
                    auto lines = split_lines(s);
                    lines[3] = split_lines(second)[3];
                    s = join_lines(lines);
                  },
                  kCommentMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

// make builds a broken text from signature_; message is the exact error parse_signature must
// return.
struct Malformed {
  const char* name;
  std::function<std::string(const std::string& good)> make;
  const char* message;
};

class MinisignMalformed : public MinisignTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MinisignMalformed, IsRefusedWithReason) {
  auto sig = parse_signature(GetParam().make(signature_));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), GetParam().message);
}

// index must name an existing line, because operator[] does no bounds check.
std::string with_line(const std::string& good, std::size_t index, const std::string& line) {
  auto lines = split_lines(good);
  lines[index] = line;
  return join_lines(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignMalformed,
    ::testing::Values(
        Malformed{"Empty", [](auto&) { return std::string(); },
                  "malformed signature: expected 4 lines, found 0"},
        Malformed{"NoGlobalSignature",
                  [](const std::string& g) {
                    auto l = split_lines(g);
                    // Dropping the last line removes the global signature and leaves three lines.
                    l.pop_back();
                    return join_lines(l);
                  },
                  "malformed signature: expected 4 lines, found 3"},
        Malformed{"NoUntrustedComment",
                  [](const std::string& g) { return with_line(g, 0, "hello"); },
                  "malformed signature: the first line is not an untrusted comment"},
        Malformed{"NoTrustedComment",
                  [](const std::string& g) { return with_line(g, 2, "comment: x"); },
                  "malformed signature: the third line is not a trusted comment"},
        Malformed{"SignatureNotBase64",
                  [](const std::string& g) { return with_line(g, 1, "RUQ!!notbase64"); },
                  "malformed signature: the signature line is not valid base64"},
        Malformed{"SignatureTooShort",
                  [](const std::string& g) {
                    // Cutting the decoded line to 73 bytes, one short of 2 + 8 + 64, and
                    // re-encoding keeps it valid base64, so only the length check fails.
                    return with_line(g, 1, base64(decode_base64(split_lines(g)[1])->substr(0, 73)));
                  },
                  "malformed signature: the signature line holds 73 bytes instead of 74"},
        Malformed{"UnknownAlgorithm",
                  [](const std::string& g) {
                    auto raw = *decode_base64(split_lines(g)[1]);
                    // Overwriting the first algorithm byte keeps the length and the encoding
                    // valid, so only the algorithm check fails.
                    raw[0] = 'X';
                    return with_line(g, 1, base64(raw));
                  },
                  "malformed signature: unsupported signature algorithm"},
        Malformed{
            "GlobalSignatureTooShort",
            [](const std::string& g) { return with_line(g, 3, base64(std::string(63, 'a'))); },
            "malformed signature: the trusted comment's signature holds 63 bytes instead "
            "of 64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MinisignKey, MalformedSettingsSayWhy) {
  struct Case {
    std::string setting;
    const char* message;
  };
  // A well-formed key line: the two algorithm bytes "Ed" plus 40 filler bytes, 42 in all. The
  // cases below break one part at a time.
  const std::string key_line = base64(std::string("Ed") + std::string(40, 'k'));
  for (const Case& c : std::vector<Case>{
           {"", "invalid updater public key: the setting is empty base64 text"},
           {"not base64!", "invalid updater public key: the setting is not valid base64"},
           {base64("untrusted comment: x\n"),
            "invalid updater public key: expected a comment line and a key line"},
           {base64("untrusted comment: x\n" + base64("Ed" + std::string(39, 'k')) + "\n"),
            "invalid updater public key: the key line holds 41 bytes instead of 42"},
           {base64("untrusted comment: x\n" + base64("XX" + std::string(40, 'k')) + "\n"),
            "invalid updater public key: unsupported key algorithm"},
       }) {
    auto key = parse_public_key_setting(c.setting);
    ASSERT_FALSE(key) << c.setting;
    EXPECT_EQ(key.error(), c.message);
  }
  // A key file with CRLF line ends must still be accepted.
  EXPECT_TRUE(parse_public_key_setting(base64("untrusted comment: x\r\n" + key_line + "\r\n")));
}

}  // namespace
}  // namespace quarnel::shell::updater::minisign
