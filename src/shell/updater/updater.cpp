/*
 * Serves the page's updater commands. check reads a JSON description from the configured endpoints
 * and, when it offers a newer version, stores it as a pending update under a numeric handle.
 * download fetches the file, checks that the signature's trusted comment names that version and
 * this platform, verifies the bytes and keeps them; install writes them over the executable. The
 * pending updates, their busy flags and the next handle share one map guarded by mutex_, and claim
 * refuses a handle that is already busy. dispatch runs each command on a runtime task and passes
 * the reply to a callback.
 */
#include "shell/updater/updater.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/json/writer.h"
#include "shell/updater/http.h"
#include "shell/updater/install.h"
#include "shell/updater/version.h"

namespace quarnel::shell::updater {
namespace {

// Commands may arrive with or without this prefix; bare_command strips it once, so
// "plugin:updater|check" and "check" both give "check".
constexpr std::string_view kCommandPrefix = "plugin:updater|";

std::string_view bare_command(std::string_view command) {
  if (command.starts_with(kCommandPrefix)) command.remove_prefix(kCommandPrefix.size());
  return command;
}

std::string user_agent() { return fmt::format("Quarnel/{}", QUARNEL_VERSION); }

std::string started_event(std::optional<std::uint64_t> length) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("event").string("Started").key("data").begin_object();
  if (length) w.key("contentLength").uint(*length);
  w.end_object().end_object();
  return out;
}

// One event for each chunk passed to on_data, carrying that chunk's size rather than a running
// total.
std::string progress_event(std::size_t chunk) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("event").string("Progress").key("data").begin_object();
  w.key("chunkLength").uint(chunk).end_object().end_object();
  return out;
}

std::string finished_event() { return R"({"event":"Finished"})"; }

/// An optional text member: absent or null gives nullopt; any other non-text is refused.
Outcome<std::optional<std::string>> optional_text(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  // A null member counts as absent, so "notes": null gives no notes instead of an error.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(fmt::format("\"{}\" is not a text", key));
  return v->as_string();
}

// Unlike optional_text, this refuses null as not a text. `where` is put in front as it is and
// carries its own trailing space, as in: the entry for platform "linux-x86_64" has no "url"; the
// top level passes an empty one.
Outcome<std::string> required_text(const json::Value& obj, std::string_view key,
                                   std::string_view where) {
  const json::Value* v = obj.find(key);
  if (v == nullptr) return std::unexpected(fmt::format("{}has no \"{}\"", where, key));
  if (!v->is_string()) return std::unexpected(fmt::format("{}\"{}\" is not a text", where, key));
  return v->as_string();
}

commands::Reply text_error(std::string_view text) { return commands::refusal_reply(text); }

/// The value of "<key>:<value>" among the white-space separated words of a trusted comment.
std::optional<std::string_view> comment_value(std::string_view comment, std::string_view key) {
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    // find_first_of gives npos for the last word; the min clamps that to the length, so the whole
    // rest becomes the word.
    const std::size_t end = std::min(comment.find_first_of(" \t"), comment.size());
    const std::string_view word = comment.substr(0, end);
    // The key must be followed directly by a colon: for "version", the word "version:1.4.0" gives
    // "1.4.0", but "versions:2" does not match; the first matching word wins.
    if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == ':') {
      return word.substr(key.size() + 1);
    }
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

// The architecture is fixed at compile time, so an x86_64 build gives "linux-x86_64" and an
// architecture not listed here gives "linux-unknown".
std::string default_target() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "i686";
#elif defined(__arm__)
  const char* arch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  const char* arch = "riscv64";
#else
  const char* arch = "unknown";
#endif
  return fmt::format("linux-{}", arch);
}

// This relies on settings_ being declared before key_ and executable_, because members are
// initialised in declaration order. A bad key or an executable that cannot be resolved is stored
// as its failure text, and only download or install reports it.
Updater::Updater(Settings settings)
    : settings_(std::move(settings)),
      key_(minisign::parse_public_key_setting(settings_.pubkey)),
      executable_(settings_.executable.empty()
                      ? current_executable()
                      : Outcome<std::filesystem::path>(settings_.executable)) {}

Outcome<std::optional<UpdateInfo>> Updater::check() {
  if (settings_.endpoints.empty())
    return std::unexpected(std::string("no update endpoint is configured"));
  // Every endpoint is tried in order; the last failure is the one reported.
  std::string last_failure;
  // A result without an update also ends the loop; only failures move on to the next endpoint.
  for (const std::string& url : settings_.endpoints) {
    auto found = check_endpoint(url);
    if (found) return found;
    last_failure = std::move(found.error());
  }
  return std::unexpected(std::move(last_failure));
}

Outcome<std::optional<UpdateInfo>> Updater::check_endpoint(const std::string& url) {
  auto current = Version::parse(settings_.current_version);
  if (!current) return std::unexpected("the running version is unusable: " + current.error());

  HttpOptions options;
  options.allow_plain_http = settings_.allow_insecure_transport;
  options.ca_file = settings_.ca_file;
  options.connect_timeout_s = settings_.connect_timeout_s;
  options.total_timeout_s = settings_.check_timeout_s;
  // There is no stall limit here: check_timeout_s bounds the whole check, and
  // max_description_bytes bounds the body.
  options.stall_timeout_s = 0;
  options.max_bytes = settings_.max_description_bytes;
  options.user_agent = user_agent();

  std::string body;
  HttpSink sink;
  sink.on_data = [&](std::span<const std::uint8_t> chunk) {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  };
  auto status = http_get(url, options, sink);
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status == 204) return std::nullopt;  // the server's way of saying "nothing new"

  auto invalid = [&](std::string why) {
    return std::unexpected(fmt::format("invalid update description from {}: {}", url, why));
  };
  auto doc = json::parse(body);
  if (!doc) return invalid(doc.error().display());
  if (!doc->is_object()) return invalid("not a JSON object");

  auto version_text = required_text(*doc, "version", "");
  if (!version_text) return invalid(version_text.error());
  auto offered = Version::parse(*version_text);
  if (!offered) return invalid(offered.error());
  // An offered version that is not newer ends the check before notes and platforms are read, so
  // errors in those members go unreported for older releases.
  if (*offered <= *current) return std::nullopt;

  auto notes = optional_text(*doc, "notes");
  if (!notes) return invalid(notes.error());
  auto date = optional_text(*doc, "pub_date");
  if (!date) return invalid(date.error());

  const json::Value* platforms = doc->find("platforms");
  if (platforms == nullptr || !platforms->is_object()) return invalid("no \"platforms\" object");
  const json::Value* entry = platforms->find(settings_.target);
  if (entry == nullptr)
    return invalid(fmt::format("no download for platform \"{}\"", settings_.target));
  if (!entry->is_object())
    return invalid(fmt::format("the entry for platform \"{}\" is not an object", settings_.target));
  std::string where = fmt::format("the entry for platform \"{}\" ", settings_.target);
  auto download_url = required_text(*entry, "url", where);
  if (!download_url) return invalid(download_url.error());
  auto signature = required_text(*entry, "signature", where);
  if (!signature) return invalid(signature.error());

  UpdateInfo info;
  info.current_version = settings_.current_version;
  info.version = offered->text();
  info.date = std::move(*date);
  info.body = std::move(*notes);
  info.raw_json = std::move(*doc);
  info.url = std::move(*download_url);
  info.signature = std::move(*signature);

  // Each newer-version result gets a fresh handle under the lock, so two checks give two handles
  // for the same release, each with its own download state.
  std::lock_guard lock(mutex_);
  info.rid = next_rid_++;
  updates_[info.rid] = Pending{info, std::nullopt, false};
  return info;
}

Outcome<void> Updater::check_signed_release(std::string_view comment,
                                            const std::string& described) const {
  auto refuse = [&](std::string_view what) {
    return std::unexpected(fmt::format(
        "the update's signature does not name its {} (trusted comment \"{}\")", what, comment));
  };
  const auto version_text = comment_value(comment, "version");
  if (!version_text) return refuse("version");
  const auto target = comment_value(comment, "target");
  if (!target) return refuse("platform");
  auto signed_version = Version::parse(*version_text);
  if (!signed_version) return refuse("version");
  auto described_version = Version::parse(described);
  // A described version that cannot be parsed also ends up here; the message still uses the signed
  // version's text, which was parsed above.
  if (!described_version || !(*signed_version == *described_version)) {
    return std::unexpected(fmt::format("the update is signed as version {} but described as {}",
                                       signed_version->text(), described));
  }
  if (*target != settings_.target) {
    return std::unexpected(fmt::format("the update is signed for platform \"{}\", not \"{}\"",
                                       *target, settings_.target));
  }
  auto current = Version::parse(settings_.current_version);
  if (!current) return std::unexpected("the running version is unusable: " + current.error());
  if (*signed_version <= *current) {
    return std::unexpected(
        fmt::format("the update's version {} is not newer than the running version {}",
                    signed_version->text(), current->text()));
  }
  return {};
}

Outcome<UpdateInfo> Updater::claim(std::uint32_t rid) {
  // Returns a copy of the description, so callers can read it after the lock is released; the busy
  // flag makes another download or install of this handle fail until unclaim clears it.
  std::lock_guard lock(mutex_);
  auto it = updates_.find(rid);
  if (it == updates_.end()) return std::unexpected(fmt::format("unknown update handle {}", rid));
  if (it->second.busy)
    return std::unexpected(fmt::format("update {} is already being downloaded or installed", rid));
  it->second.busy = true;
  return it->second.info;
}

void Updater::unclaim(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  if (auto it = updates_.find(rid); it != updates_.end()) it->second.busy = false;
}

Outcome<void> Updater::download(std::uint32_t rid, const EventSink& events) {
  auto info = claim(rid);
  if (!info) return std::unexpected(std::move(info.error()));
  const Release release{this, rid};

  // Everything that can be judged without the download is judged first.
  if (!key_) return std::unexpected(key_.error());
  // The description's signature member is base64 of the whole signature file, whose lines hold
  // base64 again, so the text is decoded in two steps.
  auto signature_text = minisign::decode_base64(info->signature);
  if (!signature_text)
    return std::unexpected("malformed signature: the signature text is " + signature_text.error());
  auto signature = minisign::parse_signature(*signature_text);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // The description is not signed; only what the signature binds decides which release this
  // is. The trusted comment is checked against its signature in verify() below.
  if (auto bound = check_signed_release(signature->trusted_comment, info->version); !bound) {
    return bound;
  }

  HttpOptions options;
  options.allow_plain_http = settings_.allow_insecure_transport;
  options.ca_file = settings_.ca_file;
  options.connect_timeout_s = settings_.connect_timeout_s;
  // The large file gets no overall time limit; stall_timeout_s abandons a transfer that has
  // stalled instead.
  options.total_timeout_s = 0;
  options.stall_timeout_s = settings_.stall_timeout_s;
  options.max_bytes = settings_.max_download_bytes;
  options.user_agent = user_agent();

  std::vector<std::uint8_t> bytes;
  HttpSink sink;
  sink.on_start = [&](std::optional<std::uint64_t> length) {
    // The reservation follows the announced size only within the download limit, so an oversized
    // announcement cannot cause a large allocation.
    if (length && *length <= settings_.max_download_bytes) bytes.reserve(*length);
    if (events) events(started_event(length));
  };
  sink.on_data = [&](std::span<const std::uint8_t> chunk) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    if (events) events(progress_event(chunk.size()));
  };
  auto status = http_get(info->url, options, sink);
  if (!status) return std::unexpected(std::move(status.error()));
  // Finished is sent once the transfer succeeds but before verification, so the page may see
  // Finished and then a verification failure.
  if (events) events(finished_event());

  if (auto ok = minisign::verify(*key_, *signature, bytes); !ok)
    return std::unexpected(std::move(ok.error()));

  std::lock_guard lock(mutex_);
  // Only verified bytes are stored; a later download of the same handle replaces them.
  updates_[rid].verified = std::move(bytes);
  return {};
}

Outcome<void> Updater::install(std::uint32_t rid) {
  auto info = claim(rid);
  if (!info) return std::unexpected(std::move(info.error()));
  const Release release{this, rid};

  // The bytes are moved out under the lock so the file write runs without holding it; while they
  // are out, the entry shows no download.
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(mutex_);
    auto& pending = updates_[rid];
    if (!pending.verified)
      return std::unexpected(fmt::format("update {} has not been downloaded", rid));
    bytes = std::move(*pending.verified);
    pending.verified.reset();
  }
  // On failure the bytes are put back, so install can be retried without another download; after a
  // success the entry keeps no bytes, and a repeated install is refused as not downloaded.
  auto restore = [&] {
    std::lock_guard lock(mutex_);
    updates_[rid].verified = std::move(bytes);
  };
  if (!executable_) {
    restore();
    return std::unexpected(executable_.error());
  }
  if (auto ok = replace_executable(*executable_, bytes); !ok) {
    restore();
    return std::unexpected(std::move(ok.error()));
  }
  return {};
}

Outcome<void> Updater::download_and_install(std::uint32_t rid, const EventSink& events) {
  // install starts only after download has returned and reads the bytes that download stored; a
  // failed download skips the install.
  if (auto ok = download(rid, events); !ok) return ok;
  return install(rid);
}

bool Updater::handles(std::string_view command) {
  command = bare_command(command);
  return command == "check" || command == "download" || command == "install" ||
         command == "download_and_install";
}

std::string Updater::metadata_json(const UpdateInfo& info) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("rid").uint(info.rid);
  w.key("currentVersion").string(info.current_version);
  w.key("version").string(info.version);
  w.key("date");
  info.date ? w.string(*info.date) : w.null();
  w.key("body");
  info.body ? w.string(*info.body) : w.null();
  w.key("rawJson").value(info.raw_json);
  w.end_object();
  return out;
}

commands::Reply Updater::run_command(std::string_view command, const json::Value& args,
                                     const ChannelOpener& open_channel) noexcept {
  std::string_view name = bare_command(command);
  try {
    if (name == "check") {
      auto found = check();
      if (!found) return text_error(found.error());
      return *found ? metadata_json(**found) : std::string("null");
    }
    if (!handles(name)) return text_error(fmt::format("unknown updater command {}", command));

    commands::Args a(args, name);
    auto rid_arg = QARG(a.integer("rid"));
    // Handles are 32-bit, so a larger number cannot name any update and gets the same message as a
    // missing handle.
    if (rid_arg > UINT32_MAX) return text_error(fmt::format("unknown update handle {}", rid_arg));
    auto rid = static_cast<std::uint32_t>(rid_arg);

    // install sends no progress events, so it needs no event channel; the other two commands do.
    if (name == "install") {
      auto ok = install(rid);
      return ok ? commands::Reply("null") : text_error(ok.error());
    }

    const json::Value* channel_arg = QARG(a.value("onEvent"));
    if (!open_channel) return text_error("no event channel can be opened here");
    auto channel = open_channel(*channel_arg);
    if (!channel) return text_error(a.invalid("onEvent", channel.error()));
    // Each event text goes to the channel opened from the onEvent argument; the lambda holds its
    // own copy of the channel.
    EventSink events = [ch = *channel](std::string json) { ch->send(std::move(json)); };

    auto ok = name == "download" ? download(rid, events) : download_and_install(rid, events);
    return ok ? commands::Reply("null") : text_error(ok.error());
  } catch (const std::exception& e) {
    return text_error(fmt::format("updater command {} failed: {}", name, e.what()));
  } catch (...) {
    return text_error(fmt::format("updater command {} failed", name));
  }
}

void Updater::dispatch(TaskRuntime& runtime, std::string command, json::Value args,
                       ChannelOpener open_channel, std::function<void(commands::Reply)> done) {
  // The task captures this, so the Updater must outlive every task it dispatches; the reply is
  // built on the task, not on the calling thread.
  runtime.spawn([this, command = std::move(command), args = std::move(args),
                 open_channel = std::move(open_channel), done = std::move(done)]() noexcept {
    commands::Reply reply = run_command(command, args, open_channel);
    try {
      done(std::move(reply));
    } catch (...) {
      // The answer could not be delivered; the page's call stays pending, as with a page
      // that has gone away.
    }
  });
}

}  // namespace quarnel::shell::updater
