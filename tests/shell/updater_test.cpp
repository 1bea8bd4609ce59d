// The updater against a local server: check, download with events, verification, install.
#include "shell/updater/updater.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "core/json/writer.h"
#include "updater_support.h"

namespace quarnel::shell::updater {
namespace {

namespace fs = std::filesystem;
using namespace updater_testing;
using fixture::read_text;
using fixture::RecordingChannel;
using fixture::run_process;
using fixture::TempDir;
using fixture::write_text;

// Both the description's platform key and the settings' target, and it appears in the trusted
// comments of the good signatures, so a well-signed release names the platform the updater
// expects.
constexpr const char* kPlatform = "linux-x86_64";

// Builds an update description as JSON text: a version, optionally notes and pub_date, and a
// platforms object holding one entry for kPlatform with its signature and url. With with_notes
// false, notes and pub_date are left out, so a test can check that they come back null.
std::string description(const std::string& version, const std::string& url,
                        const std::string& signature, bool with_notes = true) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("version").string(version);
  if (with_notes)
    w.key("notes").string("Faster export").key("pub_date").string("2025-02-01T10:00:00Z");
  w.key("platforms").begin_object().key(kPlatform).begin_object();
  w.key("signature").string(signature).key("url").string(url);
  // Closes, in order, the kPlatform entry, the platforms object and the top-level object; without
  // all three, out would not be complete JSON.
  w.end_object().end_object().end_object();
  return out;
}

/// A reply in readable form for comparisons.
std::string show(const commands::Reply& r) { return r ? "answer " + *r : "error " + r.error(); }
// Renders the reply the command layer makes for a refusal, so a test compares against exactly what
// a failed command answers rather than the bare text.
std::string failure(std::string_view text) { return show(commands::refusal_reply(text)); }

/// The page's rule for telling network trouble from other failures of a check.
bool page_sees_network_error(std::string text) {
  // Lower-cases first so the match ignores case: "Connection refused" hits "connection". Any
  // listed word found anywhere as a substring marks the failure as network trouble.
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  for (const char* word : {"network", "offline", "could not resolve", "connection", "dns",
                           "timeout", "fetch failed", "error sending request"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

/// A release key, a site with a signed new executable, and a server for it: made once for
/// the test program.
class UpdaterTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, and the order matters. Keys need dir_, signatures need the site
  // file already written, and the server starts last on the finished site. The payload is padded
  // to at least 300000 bytes so the download arrives as several Progress events.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    fs::create_directory(site());
    key_ = KeyPair::generate(dir_->path(), "release");
    other_ = KeyPair::generate(dir_->path(), "other");

    // The new version: a script big enough to arrive in many pieces.
    payload_ = "#!/bin/sh\necho quarnel 1.2.0\nexit 0\n";
    while (payload_.size() < 300000) payload_ += "# padding padding padding padding padding\n";
    // Every signature below is made over this file, so it must exist before the first sign call.
    write_text(site() / "quarnel-1.2.0", payload_);
    // Trusted-comment suffix naming the release, e.g. " version:1.2.0 target:linux-x86_64"; the
    // refusal cases show that the updater compares both parts with the description.
    const std::string release = std::string(" version:1.2.0 target:") + kPlatform;
    signature_ =
        base64(key_.sign(site() / "quarnel-1.2.0", "timestamp:1 file:quarnel-1.2.0" + release));
    // The same bytes and release signed with the other key, used where a mismatch of key ids is
    // expected.
    other_signature_ = base64(other_.sign(site() / "quarnel-1.2.0", "timestamp:1" + release));
    // The same bytes signed by the release key as other releases: an older one, one for
    // another platform, and one whose comment names no release.
    older_signature_ = base64(key_.sign(
        site() / "quarnel-1.2.0", std::string("timestamp:1 version:1.1.0 target:") + kPlatform));
    // Same key and version, but the target is a different platform, so only the platform check can
    // refuse it.
    other_platform_signature_ = base64(
        key_.sign(site() / "quarnel-1.2.0", "timestamp:1 version:1.2.0 target:linux-riscv64"));
    // This trusted comment names neither version nor target, so the updater cannot tell which
    // release it belongs to.
    unnamed_signature_ = base64(key_.sign(site() / "quarnel-1.2.0", "timestamp:1 file:quarnel"));

    // A file whose second half went missing on the server; signed whole.
    write_text(site() / "short", payload_.substr(0, payload_.size() / 2));
    // A different file signed with the release key.
    write_text(site() / "impostor", "#!/bin/sh\necho impostor\n");
    // The right key and release over different bytes. With the url still pointing at
    // quarnel-1.2.0, verification must fail on content alone.
    impostor_signature_ = base64(key_.sign(site() / "impostor", "timestamp:1" + release));

    // Plain HTTP on a free port, which is why settings() allows insecure transport.
    server_ = std::make_unique<LocalServer>(site());
  }
  static void TearDownTestSuite() {
    // The server goes first so it never serves a folder that has already been removed.
    server_.reset();
    dir_.reset();
  }

  void SetUp() override {
    // Each test gets its own app_dir_ with a fresh copy of /bin/true at bin/quarnel. Mode 0751 is
    // unusual enough that a kept mode after install, or an untouched mode after a refusal, is
    // observable.
    fs::create_directory(app_dir_.path() / "bin");
    fs::copy_file("/bin/true", app());
    ASSERT_EQ(::chmod(app().c_str(), 0751), 0);
    // Kept so expect_nothing_replaced can compare the executable byte for byte.
    original_ = read_text(app());
  }

  static fs::path site() { return dir_->path() / "site"; }
  fs::path app() const { return app_dir_.path() / "bin" / "quarnel"; }
  static std::string url(const std::string& path) { return server_->base_url() + "/" + path; }

  /// Publishes `json` under a name of its own and answers its address.
  std::string publish(const std::string& json) {
    // Named after the current test so each test's description is its own file on the shared site.
    // Parameterized names contain '/', e.g. "Cases/UpdaterRefusal.NothingIsReplaced/...", which
    // would otherwise make a path into subfolders.
    std::string name =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json";
    std::replace(name.begin(), name.end(), '/', '_');
    write_text(site() / name, json);
    return url(name);
  }

  Settings settings(const std::string& endpoint) const {
    Settings s;
    s.endpoints = {endpoint};
    s.pubkey = key_.pubkey_setting();
    // 1.1.1 is the installed version, so 1.2.0 counts as newer while the NothingNewer offers do
    // not.
    s.current_version = "1.1.1";
    s.target = kPlatform;
    // Points at this test's own copy, so an install only ever touches app_dir_.
    s.executable = app();
    // Required because the suite's main server speaks plain HTTP. The HTTPS suite turns it off
    // again.
    s.allow_insecure_transport = true;
    s.connect_timeout_s = 5;
    s.check_timeout_s = 10;
    s.stall_timeout_s = 10;
    return s;
  }

  /// The executable and its folder are exactly as before.
  void expect_nothing_replaced() const {
    EXPECT_EQ(read_text(app()), original_);
    struct stat st {};
    ASSERT_EQ(::stat(app().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // A count of exactly 1 means the folder holds only the executable, with no temporary or backup
    // file left behind by a refused or finished update.
    EXPECT_EQ(std::distance(fs::directory_iterator(app().parent_path()), fs::directory_iterator()),
              1);
  }

  /// Runs a command as the window shell would, with a channel that records the events.
  struct CommandRun {
    commands::Reply reply;
    std::vector<json::Value> events;
  };
  // Drives a command through run_command the way the window shell does. The opener accepts only
  // the string "__CHANNEL__:7" and then hands out the recording channel; any other value fails
  // with "not a channel". Recorded messages are parsed to JSON only after the command has
  // returned.
  static CommandRun run(Updater& updater, const std::string& command, const std::string& args) {
    auto channel = std::make_shared<RecordingChannel>();
    ChannelOpener opener = [channel](const json::Value& arg)
        -> std::expected<std::shared_ptr<ProgressChannel>, std::string> {
      if (!arg.is_string() || arg.as_string() != "__CHANNEL__:7")
        return std::unexpected(std::string("not a channel"));
      return channel;
    };
    // The args text is parsed and dereferenced unchecked, so every args string a test passes must
    // be valid JSON.
    CommandRun result{updater.run_command(command, *json::parse(args), opener), {}};
    for (const auto& m : channel->messages()) result.events.push_back(*json::parse(m));
    return result;
  }

  // Suite-wide state made in SetUpTestSuite and shared by every test. By contrast, app_dir_ and
  // original_ are per test.
  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<LocalServer> server_;
  static KeyPair key_, other_;
  static std::string payload_, signature_, other_signature_, impostor_signature_, older_signature_,
      other_platform_signature_, unnamed_signature_;
  TempDir app_dir_;
  std::string original_;
};

std::unique_ptr<TempDir> UpdaterTest::dir_;
std::unique_ptr<LocalServer> UpdaterTest::server_;
KeyPair UpdaterTest::key_, UpdaterTest::other_;
std::string UpdaterTest::payload_, UpdaterTest::signature_, UpdaterTest::other_signature_,
    UpdaterTest::impostor_signature_, UpdaterTest::older_signature_,
    UpdaterTest::other_platform_signature_, UpdaterTest::unnamed_signature_;

TEST_F(UpdaterTest, NothingNewerAnswersNull) {
  // None of these is above 1.1.1: equal, older, a pre-release of the current version (sorts before
  // it), and an equal version with a "v" prefix and build metadata (both ignored in comparison).
  for (const char* offered : {"1.1.1", "1.1.0", "1.1.1-rc.1", "0.9.9", "v1.1.1+build.9"}) {
    Updater updater(settings(publish(description(offered, url("quarnel-1.2.0"), signature_))));
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    // The outer expected succeeded; an empty inner value means no update is offered.
    EXPECT_FALSE(*found) << offered;
    auto run_result = run(updater, "plugin:updater|check", "{}");
    EXPECT_EQ(show(run_result.reply), "answer null") << offered;
  }
  // "204 No Content" is the other way of saying so.
  Updater updater(settings(url("nothing")));
  // The "nothing" route answers 204 with no body, which check also treats as no update.
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
}

TEST_F(UpdaterTest, NewerVersionAnswersThePagesFields) {
  std::string doc = description("1.2.0", url("quarnel-1.2.0"), signature_);
  Updater updater(settings(publish(doc)));
  // The check command ignores unknown arguments.
  auto result = run(updater, "plugin:updater|check", "{\"ignored\":1}");
  ASSERT_TRUE(result.reply) << result.reply.error();
  auto answer = json::parse(*result.reply);
  ASSERT_TRUE(answer);
  std::vector<std::string> keys;
  for (const auto& m : answer->as_object()) keys.push_back(m.key);
  // Compared as an ordered list, so both the set of member names and their order are fixed.
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body",
                                            "rawJson"}));
  // rid is the handle that the download and install commands take later.
  EXPECT_TRUE(answer->find("rid")->is_uint());
  EXPECT_EQ(answer->find("currentVersion")->as_string(), "1.1.1");
  EXPECT_EQ(answer->find("version")->as_string(), "1.2.0");
  EXPECT_EQ(answer->find("date")->as_string(), "2025-02-01T10:00:00Z");
  EXPECT_EQ(answer->find("body")->as_string(), "Faster export");
  // Compared as parsed values, so rawJson must be the whole description, not just the fields
  // picked out above.
  EXPECT_EQ(*answer->find("rawJson"), *json::parse(doc));

  // Notes and date are optional.
  Updater bare(settings(publish(description("v2.0.0", url("x"), signature_, false))));
  auto found = bare.check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "2.0.0");
  // metadata_json builds the same answer object as the check command, here from a found update
  // with no notes or date.
  auto bare_answer = json::parse(Updater::metadata_json(**found));
  EXPECT_TRUE(bare_answer->find("date")->is_null());
  EXPECT_TRUE(bare_answer->find("body")->is_null());
}

TEST_F(UpdaterTest, DownloadAndInstallReportsProgressAndReplacesTheExecutable) {
  // The plain route sends a Content-Length and the nolength route does not; Started must carry
  // contentLength only in the first case.
  for (const char* route : {"quarnel-1.2.0", "nolength/quarnel-1.2.0"}) {
    SCOPED_TRACE(route);
    // The previous iteration replaced the executable, so each route starts again from /bin/true
    // with mode 0751.
    fs::remove(app());
    fs::copy_file("/bin/true", app());
    ASSERT_EQ(::chmod(app().c_str(), 0751), 0);
    Updater updater(settings(publish(description("1.2.0", url(route), signature_))));
    auto found = updater.check();
    ASSERT_TRUE(found && *found);

    auto result = run(updater, "plugin:updater|download_and_install",
                      fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:7"}})", (*found)->rid));
    ASSERT_EQ(show(result.reply), "answer null");

    // Started (with the size when the server gave one), pieces adding up, Finished.
    ASSERT_GE(result.events.size(), 4u);
    const auto& started = result.events.front();
    EXPECT_EQ(started.find("event")->as_string(), "Started");
    // find answers a pointer, so an absent contentLength shows as nullptr.
    const json::Value* length = started.find("data")->find("contentLength");
    if (std::string(route).starts_with("nolength")) {
      EXPECT_EQ(length, nullptr);
    } else {
      ASSERT_NE(length, nullptr);
      EXPECT_EQ(length->as_uint(), payload_.size());
    }
    EXPECT_EQ(result.events.back().dump(), R"({"event":"Finished"})");
    std::uint64_t received = 0;
    // Every event between the first and the last must be Progress with a nonzero chunkLength.
    // Their sum must equal the payload size, so no bytes are counted twice or skipped.
    for (std::size_t i = 1; i + 1 < result.events.size(); ++i) {
      const auto& e = result.events[i];
      ASSERT_EQ(e.find("event")->as_string(), "Progress");
      auto chunk = e.find("data")->find("chunkLength")->as_uint();
      EXPECT_GT(chunk, 0u);
      received += chunk;
    }
    EXPECT_EQ(received, payload_.size());

    EXPECT_EQ(read_text(app()), payload_);
    struct stat st {};
    ASSERT_EQ(::stat(app().c_str(), &st), 0);
    // The install keeps the old executable's mode, 0751, rather than giving the new file a default
    // one.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // Running it proves the new script landed whole and executable: it prints its version and
    // exits 0.
    auto ran = run_process({app().string()});
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.output, "quarnel 1.2.0\n");
  }
}

TEST_F(UpdaterTest, DownloadThenInstallAsSeparateCommands) {
  Updater updater(settings(publish(description("1.2.0", url("quarnel-1.2.0"), signature_))));
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  std::string rid = std::to_string((*found)->rid);

  // Command names without the "plugin:updater|" prefix are accepted too. Install before download
  // is refused and names the handle.
  auto early = run(updater, "install", "{\"rid\":" + rid + "}");
  EXPECT_EQ(show(early.reply), failure("update " + rid + " has not been downloaded"));
  auto downloaded = run(updater, "download", "{\"rid\":" + rid + ",\"onEvent\":\"__CHANNEL__:7\"}");
  ASSERT_EQ(show(downloaded.reply), "answer null");
  // Download alone fetches without touching the executable or its folder.
  expect_nothing_replaced();
  auto installed = run(updater, "install", "{\"rid\":" + rid + "}");
  ASSERT_EQ(show(installed.reply), "answer null");
  EXPECT_EQ(read_text(app()), payload_);
}

// Which signature text a refusal case puts into the description.
enum class Signed {
  Good,
  ForAnotherFile,
  NotBase64,
  Mangled,
  AsOlderRelease,
  ForAnotherPlatform,
  NamingNoRelease
};

struct Refusal {
  const char* name;
  const char* route;  ///< the download address's path on the server
  Signed signature;
  /// The expected failure text; "{port}" is the server's port, "{size}" and "{half}" the
  /// download's full and half size.
  std::string message;
  // True when the last recorded event is Finished, i.e. the transfer completed and the refusal
  // came afterwards.
  bool finished;  ///< whether the download itself completed (Finished sent)
};

class UpdaterRefusal : public UpdaterTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  static std::string signature_text(Signed s) {
    switch (s) {
      case Signed::Good:
        return signature_;
      case Signed::ForAnotherFile:
        return impostor_signature_;
      case Signed::NotBase64:
        // "%%%" cannot decode as base64 at all.
        return "%%%";
      case Signed::Mangled:
        // Decodes fine, but to a single line where the signature format needs four, giving
        // "expected 4 lines, found 1".
        return base64("untrusted comment: x\n");
      case Signed::AsOlderRelease:
        return older_signature_;
      case Signed::ForAnotherPlatform:
        return other_platform_signature_;
      case Signed::NamingNoRelease:
        return unnamed_signature_;
    }
    // Reached only for a value outside the enumerators.
    return "";
  }
};

TEST_P(UpdaterRefusal, NothingIsReplaced) {
  Updater updater(settings(
      publish(description("1.2.0", url(GetParam().route), signature_text(GetParam().signature)))));
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  auto result = run(updater, "download_and_install",
                    fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:7"}})", (*found)->rid));
  std::string message = GetParam().message;
  // Each placeholder is replaced at its first occurrence only. E.g. {half} becomes payload_.size()
  // / 2, the same split the "short" file and the cut route use.
  for (auto [name, value] : {std::pair{"{port}", server_->port()},
                             std::pair{"{half}", static_cast<int>(payload_.size() / 2)},
                             std::pair{"{size}", static_cast<int>(payload_.size())}})
    if (auto at = message.find(name); at != std::string::npos)
      message.replace(at, std::string_view(name).size(), std::to_string(value));
  EXPECT_EQ(show(result.reply), failure(message));
  // An empty event list counts as not finished, as in cases refused before the download starts.
  bool finished =
      !result.events.empty() && result.events.back().dump() == R"({"event":"Finished"})";
  EXPECT_EQ(finished, GetParam().finished);
  expect_nothing_replaced();
}

constexpr const char* kMismatch =
    "signature verification failed: the download does not match its signature";

// Cases split by the finished flag. Those with true transfer everything and then fail
// verification: the short file is whole as served but does not match the signature of the full
// payload. The others are refused either mid-transfer or before any byte arrives.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterRefusal,
    ::testing::Values(
        Refusal{"SignatureOfAnotherFile", "quarnel-1.2.0", Signed::ForAnotherFile, kMismatch, true},
        Refusal{"FileCutShortOnTheServer", "short", Signed::Good, kMismatch, true},
        Refusal{
            "ConnectionClosedEarly", "cut/quarnel-1.2.0", Signed::Good,
            "connection to 127.0.0.1:{port} closed before the whole file arrived ({half} of {size} "
            "bytes)",
            false},
        Refusal{"SignatureNotBase64", "quarnel-1.2.0", Signed::NotBase64,
                "malformed signature: the signature text is not valid base64", false},
        Refusal{"SignatureTextMangled", "quarnel-1.2.0", Signed::Mangled,
                "malformed signature: expected 4 lines, found 1", false},
        Refusal{"MissingFile", "gone", Signed::Good,
                "the server at 127.0.0.1 answered HTTP 404 for http://127.0.0.1:{port}/gone",
                false},
        // A validly signed older release offered as newer by an altered description.
        Refusal{"OlderReleaseDescribedAsNewer", "quarnel-1.2.0", Signed::AsOlderRelease,
                "the update is signed as version 1.1.0 but described as 1.2.0", false},
        Refusal{"ReleaseForAnotherPlatform", "quarnel-1.2.0", Signed::ForAnotherPlatform,
                "the update is signed for platform \"linux-riscv64\", not \"linux-x86_64\"", false},
        Refusal{"SignatureNamingNoRelease", "quarnel-1.2.0", Signed::NamingNoRelease,
                "the update's signature does not name its version (trusted comment "
                "\"timestamp:1 file:quarnel\")",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, AnotherKeysSignatureNamesBothKeyIds) {
  // (The expected text depends on the generated keys, so it is built here.)
  Updater updater(settings(publish(description("1.2.0", url("quarnel-1.2.0"), other_signature_))));
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  // Called directly, without a progress channel, since only the error text matters here.
  auto ok = updater.download_and_install((*found)->rid, {});
  ASSERT_FALSE(ok);
  // The key id comes from the last word of the public key file's first line. When shorter it is
  // left-padded with zeros to 16 digits, e.g. a 14-digit id gains two leading zeros.
  auto id = [](const KeyPair& k) {
    std::string first = read_text(k.public_file).substr(0, read_text(k.public_file).find('\n'));
    // The tool prints the key id without leading zeros; ours is always 16 digits.
    std::string text = first.substr(first.rfind(' ') + 1);
    if (text.size() < 16) text.insert(0, 16 - text.size(), '0');
    return text;
  };
  EXPECT_EQ(ok.error(), "the update is signed with another key (key id " + id(other_) +
                            ", expected " + id(key_) + ")");
  expect_nothing_replaced();
}

TEST_F(UpdaterTest, UnreachableServerGivesNetworkTexts) {
  struct Case {
    std::string endpoint;
    std::string message;
  };
  // Nothing listens on this port, so the connection is refused at once. The .invalid name is
  // reserved and never resolves.
  int port = unused_port();
  for (const Case& c : std::vector<Case>{
           {fmt::format("http://127.0.0.1:{}/latest.json", port),
            fmt::format("connection to 127.0.0.1:{} failed: Connection refused", port)},
           {"https://updates.invalid/latest.json", "could not resolve host updates.invalid"},
       }) {
    Updater updater(settings(c.endpoint));
    auto result = run(updater, "plugin:updater|check", "{}");
    EXPECT_EQ(show(result.reply), failure(c.message));
    // Ties the updater's texts to the page's classifier: both failures must count as network
    // trouble.
    EXPECT_TRUE(page_sees_network_error(c.message)) << c.message;
  }
}

TEST_F(UpdaterTest, MalformedDescriptionIsAnError) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // Each bad description is refused with its own text after the endpoint prefix. The "1.2" case
  // shows the version is checked before the empty platforms object.
  for (const Case& c : std::vector<Case>{
           {R"({"version":"1.2.0","platforms":{"windows-x86_64":{}}})",
            "no download for platform \"linux-x86_64\""},
           {R"({"version":"1.2","platforms":{}})",
            "invalid version \"1.2\": expected MAJOR.MINOR.PATCH"},
           {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"x"}}})",
            "the entry for platform \"linux-x86_64\" has no \"signature\""},
           {R"({"version":"1.2.0","notes":5,"platforms":{}})", "\"notes\" is not a text"},
           {R"(["1.2.0"])", "not a JSON object"},
       }) {
    std::string endpoint = publish(c.doc);
    Updater updater(settings(endpoint));
    auto found = updater.check();
    ASSERT_FALSE(found) << c.doc;
    EXPECT_EQ(found.error(), "invalid update description from " + endpoint + ": " + c.message);
    // A malformed description must not be mistaken for network trouble by the page.
    EXPECT_FALSE(page_sees_network_error(found.error())) << found.error();
  }
}

TEST_F(UpdaterTest, PlainHttpIsRefusedUnlessAllowed) {
  std::string endpoint = publish(description("1.2.0", url("quarnel-1.2.0"), signature_));
  Settings s = settings(endpoint);
  s.allow_insecure_transport = false;
  Updater updater(s);
  auto found = updater.check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "refusing the insecure address " + endpoint + ": updates are fetched over HTTPS only");

  // Insecure transport is still disallowed here; a non-HTTP scheme gets "unsupported" instead of
  // "insecure".
  s.endpoints = {"ftp://127.0.0.1/latest.json"};
  found = Updater(s).check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "unsupported address ftp://127.0.0.1/latest.json: updates are fetched over HTTPS only");
}

TEST_F(UpdaterTest, BadArgumentsAndHandlesAreRefused) {
  Updater updater(settings(publish(description("1.2.0", url("quarnel-1.2.0"), signature_))));
  EXPECT_EQ(show(run(updater, "download_and_install", R"({"onEvent":"__CHANNEL__:7"})").reply),
            failure("command download_and_install missing required key rid"));
  EXPECT_EQ(
      show(run(updater, "download_and_install", R"({"rid":42,"onEvent":"__CHANNEL__:7"})").reply),
      failure("unknown update handle 42"));
  // One past the largest 32-bit unsigned value, reported as an unknown handle like any other
  // number.
  EXPECT_EQ(show(run(updater, "install", R"({"rid":4294967296})").reply),
            failure("unknown update handle 4294967296"));
  // The opener's "not a channel" text is wrapped with the argument and command names.
  EXPECT_EQ(show(run(updater, "download", R"({"rid":1,"onEvent":5})").reply),
            failure("invalid args `onEvent` for command `download`: not a channel"));
  EXPECT_EQ(show(run(updater, "plugin:updater|uninstall", "{}").reply),
            failure("unknown updater command plugin:updater|uninstall"));
  // handles tells by command name alone whether the updater takes a command.
  EXPECT_TRUE(Updater::handles("plugin:updater|download_and_install"));
  EXPECT_FALSE(Updater::handles("plugin:process|restart"));
}

TEST_F(UpdaterTest, UnusableKeyRefusesBeforeDownloading) {
  Settings s = settings(publish(description("1.2.0", url("quarnel-1.2.0"), signature_)));
  // check still succeeds without a key. The refusal comes only when downloading, and before any
  // event is sent.
  s.pubkey = "";
  Updater updater(s);
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  auto result = run(updater, "download_and_install",
                    fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:7"}})", (*found)->rid));
  EXPECT_EQ(show(result.reply),
            failure("invalid updater public key: the setting is empty base64 text"));
  EXPECT_TRUE(result.events.empty());
  expect_nothing_replaced();
}

/// The same over HTTPS with a certificate made for the test.
class UpdaterHttpsTest : public UpdaterTest {
 protected:
  // The base setup runs first because site() and dir_ come from it. A second, TLS server then
  // serves the same site, so both run for the suite.
  static void SetUpTestSuite() {
    UpdaterTest::SetUpTestSuite();
    auto [cert, key] = make_certificate(dir_->path());
    cert_ = cert;
    tls_ = std::make_unique<LocalServer>(site(), cert, key);
  }
  static void TearDownTestSuite() {
    // Stopped before the base teardown removes the folder holding its certificate and site.
    tls_.reset();
    UpdaterTest::TearDownTestSuite();
  }
  static std::string tls_url(const std::string& path) { return tls_->base_url() + "/" + path; }
  std::string publish_tls(const std::string& json) {
    std::string name =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".tls.json";
    write_text(site() / name, json);
    return tls_url(name);
  }
  Settings https_settings(const std::string& endpoint) const {
    Settings s = settings(endpoint);
    // Turns transport checks back on and names the generated certificate as the authority, so only
    // the HTTPS server is acceptable.
    s.allow_insecure_transport = false;
    s.ca_file = cert_.string();
    return s;
  }
  static std::unique_ptr<LocalServer> tls_;
  static fs::path cert_;
};

std::unique_ptr<LocalServer> UpdaterHttpsTest::tls_;
fs::path UpdaterHttpsTest::cert_;

TEST_F(UpdaterHttpsTest, InstallsOverHttps) {
  Updater updater(
      https_settings(publish_tls(description("1.2.0", tls_url("quarnel-1.2.0"), signature_))));
  auto found = updater.check();
  ASSERT_TRUE(found && *found) << (found ? "" : found.error());
  auto ok = updater.download_and_install((*found)->rid, {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_text(app()), payload_);
}

TEST_F(UpdaterHttpsTest, PlainHttpDownloadsAndRedirectsAreRefused) {
  struct Case {
    std::string download_url;
    std::string refused;
  };
  for (const Case& c : std::vector<Case>{
           {url("quarnel-1.2.0"), url("quarnel-1.2.0")},
           {tls_url("to-http/quarnel-1.2.0"),
            fmt::format("http://127.0.0.1:{}/quarnel-1.2.0", tls_->port())},
       }) {
    Updater updater(https_settings(publish_tls(description("1.2.0", c.download_url, signature_))));
    auto found = updater.check();
    ASSERT_TRUE(found && *found) << (found ? "" : found.error());
    auto result = run(updater, "download_and_install",
                      fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:7"}})", (*found)->rid));
    EXPECT_EQ(show(result.reply), failure("refusing the insecure address " + c.refused +
                                          ": updates are fetched over HTTPS only"));
    // Refused before Started, so no event reaches the channel.
    EXPECT_TRUE(result.events.empty());
    expect_nothing_replaced();
  }
}

TEST_F(UpdaterHttpsTest, UntrustedCertificateIsRefused) {
  Settings s = https_settings(publish_tls(description("1.2.0", tls_url("x"), signature_)));
  // Without the generated certificate as authority, the self-signed server is not accepted. Only
  // the fixed prefix of the text is checked.
  s.ca_file.clear();
  auto found = Updater(s).check();
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("the TLS certificate of 127.0.0.1 was not accepted: "))
      << found.error();
}

}  // namespace
}  // namespace quarnel::shell::updater
