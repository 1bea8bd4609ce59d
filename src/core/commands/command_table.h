// The command dispatcher: the program's named commands, their argument extraction and the
// encoding of answers.
//
// A command answers exactly once through its Responder: with the JSON text of its result, or
// with a JSON error value (always a JSON string: an AppError's display text, or the shell's
// refusal text for a bad argument). Synchronous commands run inside dispatch() on the caller's
// thread (the window and the harness call it from a command thread of their own, one call
// after another); asynchronous ones run on the platform's task runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/platform.h"

namespace quarnel::commands {

struct AppState;

/// An answer that holds a long list of 32-bit floats (waveform peaks). The floats stay numbers
/// until the answer is sent: the window hands them to the page as binary, every other caller
/// gets the same JSON text as from a plain answer.
struct FloatsAnswer {
  std::string head;           ///< the answer's JSON text before the list
  std::vector<float> values;  ///< the list
  std::string tail;           ///< the answer's JSON text after the list
  /// The whole answer as compact JSON (each float as its shortest text).
  std::string json() const;
};

/// Appends `values` as one JSON array, each float as its shortest text. Long lists are
/// formatted in slices on several threads; the text is the same.
void append_float_list(std::string& out, std::span<const float> values);

/// Receives a command's one answer. May be called from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  /// `json` is the compact JSON text of the answer.
  virtual void resolve(std::string json) = 0;
  /// An answer with a list of floats; by default sent as its JSON text.
  virtual void resolve_floats(FloatsAnswer answer) { resolve(answer.json()); }
  /// `json_error` is a JSON value (here always a string) that rejects the call.
  virtual void reject(std::string json_error) = 0;
};

/// The outcome of a command: the answer's JSON text, or the JSON error value.
using Reply = std::expected<std::string, std::string>;
/// The outcome of a command whose answer holds a list of floats.
using FloatsReply = std::expected<FloatsAnswer, std::string>;

/// Rejects with an AppError's display text.
inline std::unexpected<std::string> error_reply(AppError err) {
  return std::unexpected(std::move(err).into_command_error());
}
/// Rejects with a refusal text of the shell's own (bad or missing argument).
std::unexpected<std::string> refusal_reply(std::string_view text);

/// Takes a command's arguments from its JSON object by key and type. Every failure is the
/// shell's refusal text naming the key and the command.
class Args {
 public:
  Args(const json::Value& object, std::string_view command) : obj_(object), command_(command) {}

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  /// A JSON integer from 0 up.
  std::expected<std::uint64_t, std::string> integer(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_integer(
      std::string_view key) const;
  std::expected<float, std::string> f32(std::string_view key) const;
  std::expected<std::optional<float>, std::string> optional_f32(std::string_view key) const;
  std::expected<double, std::string> f64(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  /// The raw value of a required key (for records read by their own readers).
  std::expected<const json::Value*, std::string> value(std::string_view key) const;
  /// Wraps a reader's message about `key` into the refusal text.
  std::string invalid(std::string_view key, std::string_view message) const;
  std::string missing(std::string_view key) const;

  std::string_view command() const { return command_; }
  const json::Value& object() const { return obj_; }

 private:
  const json::Value* find(std::string_view key) const;
  const json::Value& obj_;
  std::string_view command_;
};

/// What a handler gets besides its arguments.
struct Context {
  const Args& args;
  AppState& state;
  Platform& platform;
};

using SyncHandler = std::function<Reply(Context&)>;
using SyncFloatsHandler = std::function<FloatsReply(Context&)>;
/// An async body: runs on a task-runtime worker; its Reply answers the call.
using AsyncHandler = std::function<Reply(Context&)>;

class CommandTable {
 public:
  void add_sync(std::string name, SyncHandler handler);
  /// A synchronous command whose answer holds a list of floats.
  void add_sync_floats(std::string name, SyncFloatsHandler handler);
  void add_async(std::string name, AsyncHandler handler);
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

  /// Dispatches one invocation. Returns false only for a name not in the table (then nothing
  /// has answered). Never throws: an exception in a handler answers with an error text.
  bool dispatch(std::string_view name, json::Value args, std::shared_ptr<Responder> responder,
                AppState& state, Platform& platform) const noexcept;

 private:
  struct Entry {
    bool async;
    std::function<Reply(Context&)> handler;
    SyncFloatsHandler floats_handler;  ///< set instead of `handler` for a floats answer
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

/// The thread a command runs on in the window and the harness.
enum class Lane {
  Commands,  ///< every command not listed below
  Playback,  ///< preview_track, preview_at_frame, preview_at_frame_streaming, stop_preview
};
Lane lane_of(std::string_view name);

/// The command threads of a caller (the window, the harness): two lanes, each one thread that
/// runs its commands one after another in arrival order (an asynchronous command starts there,
/// after the commands of its lane that arrived before it, and runs on the task runtime). The
/// playback commands have a lane of their own, so that Stop answers while a command of the
/// other lane reads a whole card; nothing orders a command of one lane against one of the
/// other. Destroying the lanes waits for the commands already queued.
class CommandLanes {
 public:
  CommandLanes(const CommandTable& table, AppState& state, Platform& platform);

  /// Queues one call on its lane; a name not in the table is rejected there with
  /// "command {name} not found". Any thread.
  void dispatch(std::string name, json::Value args, std::shared_ptr<Responder> responder);

 private:
  const CommandTable& table_;
  AppState& state_;
  Platform& platform_;
  ThreadRuntime commands_{1};
  ThreadRuntime playback_{1};
};

/// The table of every command of the program.
CommandTable make_command_table();

// Each subsystem registers its own commands.
void register_session_commands(CommandTable& table);   // load_session, get_session_info, ...
void register_export_commands(CommandTable& table);    // export_tracks, check_duplicate_names, ...
void register_peak_commands(CommandTable& table);      // ensure_peak_cache_for_channel, ...
void register_preview_commands(CommandTable& table);   // preview_track, stop_preview, ...
void register_preset_commands(CommandTable& table);    // save_preset, load_preset, import_csv_names
void register_snapshot_commands(CommandTable& table);  // list_snapshots, save_snapshot, ...

/// Writes a value with `write(json::Writer&, const T&)` into compact JSON text.
template <class T, class F>
std::string to_json_text(const T& value, F&& write) {
  std::string out;
  json::Writer w(out);
  write(w, value);
  return out;
}

}  // namespace quarnel::commands

/// In a handler: takes an argument or returns the refusal.
#define QARG(expr)                                                                      \
  ({                                                                                    \
    auto quarnel_arg_ = (expr);                                                         \
    if (!quarnel_arg_) return ::quarnel::commands::refusal_reply(quarnel_arg_.error()); \
    std::move(*quarnel_arg_);                                                           \
  })

/// In a handler: evaluates a Result; on AppError returns the command error.
#define QCMD(expr)                                                                               \
  ({                                                                                             \
    auto&& quarnel_cmd_ = (expr);                                                                \
    if (!quarnel_cmd_) return ::quarnel::commands::error_reply(std::move(quarnel_cmd_).error()); \
    std::move(quarnel_cmd_).value();                                                             \
  })
