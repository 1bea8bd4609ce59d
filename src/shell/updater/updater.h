// The application updater: a platform component that the window shell registers and that the
// page reaches through four platform commands:
//
//   "plugin:updater|check"                 no arguments
//       Answers null when the endpoint offers nothing newer than the running version, else
//       {"rid": <handle>, "currentVersion", "version", "date" (text or null),
//        "body" (text or null), "rawJson": <the whole update description>}.
//   "plugin:updater|download"              {"rid", "onEvent": <channel>}
//       Downloads the update and verifies its signature; keeps the verified bytes for install.
//       Answers null.
//   "plugin:updater|install"               {"rid"}
//       Replaces the executable with the bytes that download kept. Answers null.
//   "plugin:updater|download_and_install"  {"rid", "onEvent": <channel>}
//       Both of the above. Answers null once the new executable is in place; the page then
//       calls "plugin:process|restart".
//
// Download events sent on "onEvent", in order, as compact JSON:
//   {"event":"Started","data":{"contentLength":N}}   ("data":{} when the size is unknown)
//   {"event":"Progress","data":{"chunkLength":N}}    one per received piece
//   {"event":"Finished"}                             the whole body has arrived
//
// The update description at each endpoint (tried in order until one answers) is
//   {"version": "1.2.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}
// where "signature" is the base64 text of the minisign signature file of the executable
// found at "url". "notes" and "pub_date" may be absent. Nothing is installed unless the
// signature verifies against the configured public key and its trusted comment names the
// release: among its white-space separated words "version:<the description's version>"
// (newer than the running one) and "target:<this program's platform key>", e.g.
// `minisign -S -t "timestamp:1738400000 version:1.2.0 target:linux-x86_64" -m quarnel`.
//
// Failures answer with a JSON string: the text of what went wrong. Network trouble reads
// "could not resolve host ...", "connection to ... failed: ...", "timeout talking to ...",
// so the page can tell an offline machine from a real failure.
//
// Threads: check, download, install and run_command block (network and disk); call them from
// a worker thread, never from the window's main thread. dispatch() does that on a task
// runtime. All members are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command_table.h"
#include "core/json/value.h"
#include "core/platform.h"
#include "shell/updater/minisign.h"

namespace quarnel::shell::updater {

/// The platform key looked up in the description's "platforms": "linux-x86_64",
/// "linux-aarch64", ... for the architecture this program was built for.
std::string default_target();

struct Settings {
  /// Addresses of the update description, tried in order.
  std::vector<std::string> endpoints;
  /// base64 text of the minisign public key file that signs releases.
  std::string pubkey;
  /// The running version, compared with the description's "version".
  std::string current_version = QUARNEL_VERSION;
  std::string target = default_target();
  /// The file an install replaces; empty: this program's own executable.
  std::filesystem::path executable;
  /// Allows "http://" endpoints and download addresses. Tests only: a plain-HTTP update
  /// could be swapped in transit (the signature still has to verify).
  bool allow_insecure_transport = false;
  /// Extra CA bundle to trust instead of the system store (tests with a local HTTPS server).
  std::string ca_file;
  long connect_timeout_s = 15;
  /// Limit for the whole check request.
  long check_timeout_s = 30;
  /// A download slower than 1 byte per second for this long is abandoned.
  long stall_timeout_s = 60;
  /// Larger downloads are refused before they fill memory.
  std::uint64_t max_download_bytes = 512ull << 20;
  std::uint64_t max_description_bytes = 1ull << 20;
};

/// What check found: the page's fields plus what download needs.
struct UpdateInfo {
  std::uint32_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  json::Value raw_json;
  std::string url;
  std::string signature;  ///< base64 of the minisign signature file
};

/// Receives the download events (compact JSON texts), in order, on the downloading thread.
using EventSink = std::function<void(std::string json)>;

/// Turns the page's channel argument (the "onEvent" value) into a channel; the window shell
/// passes its Platform::open_channel.
using ChannelOpener = std::function<std::expected<std::shared_ptr<ProgressChannel>, std::string>(
    const json::Value& arg)>;

/// Failure texts shown to the user.
template <class T>
using Outcome = std::expected<T, std::string>;

class Updater {
 public:
  explicit Updater(Settings settings);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  /// Reads the description; answers nullopt when nothing newer is offered (also for HTTP 204),
  /// else registers the update under a new handle and answers it.
  Outcome<std::optional<UpdateInfo>> check();

  /// Fetches the update `rid` with events to `events`, then verifies its signature. Refused
  /// before any transfer when the key, the signature text or the address is unusable.
  Outcome<void> download(std::uint32_t rid, const EventSink& events);

  /// Replaces the executable with the verified download of `rid`.
  Outcome<void> install(std::uint32_t rid);

  Outcome<void> download_and_install(std::uint32_t rid, const EventSink& events);

  /// The command names this component answers: "check", "download", "install",
  /// "download_and_install", each also with the "plugin:updater|" prefix.
  static bool handles(std::string_view command);

  /// Runs one of the page's updater commands to its end on the calling thread and answers
  /// its reply: the JSON text of the answer, or a JSON string error value. `args` is the
  /// command's argument object; unknown keys are ignored. Never throws.
  commands::Reply run_command(std::string_view command, const json::Value& args,
                              const ChannelOpener& open_channel) noexcept;

  /// Runs run_command on a worker of `runtime` and hands the reply to `done` on that worker.
  /// This Updater must outlive the call (the window shell keeps it for the process's life).
  void dispatch(TaskRuntime& runtime, std::string command, json::Value args,
                ChannelOpener open_channel, std::function<void(commands::Reply)> done);

  /// The JSON text the page receives for a check that found `info`.
  static std::string metadata_json(const UpdateInfo& info);

 private:
  struct Pending {
    UpdateInfo info;
    std::optional<std::vector<std::uint8_t>> verified;  ///< set by a successful download
    bool busy = false;                                  ///< a download or install is running
  };

  Outcome<std::optional<UpdateInfo>> check_endpoint(const std::string& url);
  /// Refuses a release whose signed trusted comment does not name, as "version:<v>" and
  /// "target:<platform>" words, the described version (newer than the running one) and this
  /// program's platform.
  Outcome<void> check_signed_release(std::string_view comment, const std::string& described) const;
  /// Marks `rid` busy and copies its info; fails for an unknown or busy handle.
  Outcome<UpdateInfo> claim(std::uint32_t rid);
  void unclaim(std::uint32_t rid);
  /// Unmarks a claimed handle when it goes, however the work on it ends.
  struct Release {
    Updater* self;
    std::uint32_t rid;
    ~Release() { self->unclaim(rid); }
  };

  const Settings settings_;
  const Outcome<minisign::PublicKey> key_;
  const Outcome<std::filesystem::path> executable_;

  std::mutex mutex_;
  std::map<std::uint32_t, Pending> updates_;  // guarded by mutex_
  std::uint32_t next_rid_ = 1;                // guarded by mutex_
};

}  // namespace quarnel::shell::updater
