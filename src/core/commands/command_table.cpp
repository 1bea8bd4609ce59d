/*
 * Implements argument extraction, float-list encoding and command dispatch. The Args readers look
 * up a key and turn a missing key or a failed read into refusal text naming both the key and the
 * command. dispatch() finds a table entry and either runs a synchronous handler on the calling
 * thread or spawns an asynchronous one on the platform runtime. Every outcome, exceptions
 * included, goes through run_guarded and answer to the Responder. CommandLanes first queues each
 * call on one of two single-thread runtimes, chosen by lane_of.
 */
#include "core/commands/command_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <system_error>
#include <thread>
#include <type_traits>

#include "core/commands/app_state.h"
#include "core/json/record.h"

namespace quarnel::commands {

// Quotes the text so that the rejection is a JSON string value.
std::unexpected<std::string> refusal_reply(std::string_view text) {
  return std::unexpected(json::quoted(text));
}

const json::Value* Args::find(std::string_view key) const { return obj_.find(key); }

std::string Args::missing(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string Args::invalid(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

namespace {
// Missing key gives the "missing required key" text; a failed read is wrapped by invalid() with
// the reader's own message.
template <class T, class F>
std::expected<T, std::string> required(const Args& a, std::string_view key, const json::Value* v,
                                       F&& read) {
  // A key present with null gets the reader's own type message.
  if (v == nullptr) return std::unexpected(a.missing(key));
  auto r = read(*v);
  if (!r) return std::unexpected(a.invalid(key, r.error()));
  return std::move(*r);
}

template <class T, class F>
std::expected<std::optional<T>, std::string> optional(const Args& a, std::string_view key,
                                                      const json::Value* v, F&& read) {
  // An absent value yields an empty optional, not an error; anything else must pass the reader.
  if (json::is_absent(v)) return std::optional<T>();
  auto r = read(*v);
  if (!r) return std::unexpected(a.invalid(key, r.error()));
  return std::optional<T>(std::move(*r));
}

// Reads a non-negative integer as u64, passing "u64" as the type name for the reader's message.
auto read_usize = [](const json::Value& v) { return json::read_u64(v, "u64"); };
}  // namespace

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  return required<std::string>(*this, key, find(key), json::read_string);
}
std::expected<std::optional<std::string>, std::string> Args::optional_text(
    std::string_view key) const {
  return optional<std::string>(*this, key, find(key), json::read_string);
}
std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  return required<bool>(*this, key, find(key), json::read_bool);
}
std::expected<std::uint64_t, std::string> Args::integer(std::string_view key) const {
  return required<std::uint64_t>(*this, key, find(key), read_usize);
}
std::expected<std::optional<std::uint64_t>, std::string> Args::optional_integer(
    std::string_view key) const {
  return optional<std::uint64_t>(*this, key, find(key), read_usize);
}
std::expected<float, std::string> Args::f32(std::string_view key) const {
  return required<float>(*this, key, find(key), json::read_f32);
}
std::expected<std::optional<float>, std::string> Args::optional_f32(std::string_view key) const {
  return optional<float>(*this, key, find(key), json::read_f32);
}
std::expected<double, std::string> Args::f64(std::string_view key) const {
  return required<double>(*this, key, find(key), json::read_f64);
}
std::expected<std::vector<std::string>, std::string> Args::text_list(std::string_view key) const {
  return required<std::vector<std::string>>(*this, key, find(key), [](const json::Value& v) {
    return json::read_seq<std::string>(v, json::read_string);
  });
}
// Only presence is checked here; the caller's own reader checks the type.
std::expected<const json::Value*, std::string> Args::value(std::string_view key) const {
  const json::Value* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  return v;
}

// Uses one slice per 32768 values, capped at 8 and at the hardware thread count. For example, n =
// 100000 on 8 threads gives 3 slices, while n = 40000 gives 1 and takes the serial path.
void append_float_list(std::string& out, std::span<const float> values) {
  constexpr std::size_t kMinSlice = 32768;
  constexpr std::size_t kMaxSlices = 8;
  const std::size_t n = values.size();
  const std::size_t slices = std::min<std::size_t>(
      {n / kMinSlice, kMaxSlices, std::max(std::thread::hardware_concurrency(), 1u)});
  out += '[';
  if (slices < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) out += ',';
      json::append_f32(out, values[i]);
    }
    out += ']';
    return;
  }
  std::vector<std::string> texts(slices);
  auto format = [&](std::size_t k) {
    // Splits [0, n) evenly: for n = 100000 and 3 slices the bounds are 0..33333, 33333..66666 and
    // 66666..100000. Every slice has at least n / slices ≥ 32768 values, so none is empty.
    const std::size_t a = n * k / slices, b = n * (k + 1) / slices;
    std::string& text = texts[k];
    // Reserves about 12 characters per float, an estimate only.
    text.reserve((b - a) * 12);
    for (std::size_t i = a; i < b; ++i) {
      if (i != a) text += ',';
      json::append_f32(text, values[i]);
    }
  };
  std::vector<std::future<void>> helpers;
  for (std::size_t k = 1; k < slices; ++k) {
    try {
      // Each helper slice gets its own thread; if std::async cannot start one it throws
      // std::system_error.
      helpers.push_back(std::async(std::launch::async, format, k));
    } catch (const std::system_error&) {
      format(k);  // no thread to be had: format it here
    }
  }
  // The calling thread formats slice 0 while the helpers work.
  format(0);
  // Waits for every helper; get() also rethrows an exception thrown while formatting.
  for (auto& h : helpers) h.get();
  // Joins the slice texts with commas in slice order, giving the same array as the serial path.
  for (std::size_t k = 0; k < slices; ++k) {
    if (k != 0) out += ',';
    out += texts[k];
  }
  out += ']';
}

std::string FloatsAnswer::json() const {
  std::string out;
  // Estimates 11 characters per float plus 2 for the brackets.
  out.reserve(head.size() + values.size() * 11 + tail.size() + 2);
  out += head;
  append_float_list(out, values);
  out += tail;
  return out;
}

// Assigning into the map replaces any entry registered earlier under the same name.
void CommandTable::add_sync(std::string name, SyncHandler handler) {
  entries_[std::move(name)] = Entry{false, std::move(handler), {}};
}

void CommandTable::add_sync_floats(std::string name, SyncFloatsHandler handler) {
  // Leaves handler empty, so dispatch tells a floats entry by its set floats_handler.
  entries_[std::move(name)] = Entry{false, {}, std::move(handler)};
}

void CommandTable::add_async(std::string name, AsyncHandler handler) {
  entries_[std::move(name)] = Entry{true, std::move(handler), {}};
}

bool CommandTable::contains(std::string_view name) const { return entries_.contains(name); }

// Names come out in the map's sorted order.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

namespace {

// Runs one handler; any exception becomes an error answer (locks held while unwinding have
// been poisoned by their guards by then).
template <class Handler>
auto run_guarded(const Handler& handler, Context& ctx, std::string_view name) noexcept
    -> decltype(handler(ctx)) {
  // A handler that throws still produces a reply, so that dispatch can stay noexcept.
  try {
    return handler(ctx);
  } catch (const std::exception& e) {
    return refusal_reply(fmt::format("command {} failed: {}", name, e.what()));
  } catch (...) {
    return refusal_reply(fmt::format("command {} failed", name));
  }
}

// Sends a handler's outcome: a plain answer, an answer holding floats, or the error.
template <class Answer>
void answer(Responder& r, std::expected<Answer, std::string> reply) noexcept {
  // Exceptions from the Responder are swallowed; the command has no other way to answer.
  try {
    if (!reply)
      r.reject(std::move(reply).error());
    else if constexpr (std::is_same_v<Answer, FloatsAnswer>)
      r.resolve_floats(std::move(*reply));
    else
      r.resolve(std::move(*reply));
  } catch (...) {
    // The page has gone; nobody is left to tell.
  }
}

}  // namespace

bool CommandTable::dispatch(std::string_view name, json::Value args,
                            std::shared_ptr<Responder> responder, AppState& state,
                            Platform& platform) const noexcept {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  args.clear_positions();
  // A synchronous command runs and answers before dispatch returns.
  if (!entry.async) {
    Args a(args, it->first);
    Context ctx{a, state, platform};
    // A floats handler takes precedence; entries from add_sync never set it.
    if (entry.floats_handler)
      answer(*responder, run_guarded(entry.floats_handler, ctx, it->first));
    else
      answer(*responder, run_guarded(entry.handler, ctx, it->first));
    return true;
  }
  try {
    // The arguments move to the heap so the task owns them after dispatch returns; state and
    // platform are captured by reference and must outlive the task.
    auto shared_args = std::make_shared<json::Value>(std::move(args));
    std::string_view command = it->first;  // the table outlives every task
    auto handler = entry.handler;
    platform.runtime().spawn([shared_args, responder, handler, command, &state, &platform] {
      Args a(*shared_args, command);
      Context ctx{a, state, platform};
      answer(*responder, run_guarded(handler, ctx, command));
    });
  } catch (...) {
    // When spawning throws, the call is still answered with an error and still counts as
    // dispatched.
    answer(*responder, Reply(refusal_reply(fmt::format("command {} could not be started", name))));
  }
  return true;
}

Lane lane_of(std::string_view name) {
  static constexpr std::string_view kPlayback[] = {"preview_track", "preview_at_frame",
                                                   "preview_at_frame_streaming", "stop_preview"};
  // Any name not in the playback list, unknown names included, goes to the Commands lane.
  return std::ranges::find(kPlayback, name) != std::end(kPlayback) ? Lane::Playback
                                                                   : Lane::Commands;
}

CommandLanes::CommandLanes(const CommandTable& table, AppState& state, Platform& platform)
    : table_(table), state_(state), platform_(platform) {}

void CommandLanes::dispatch(std::string name, json::Value args,
                            std::shared_ptr<Responder> responder) {
  // The lane is chosen before name is moved into the task.
  ThreadRuntime& lane = lane_of(name) == Lane::Playback ? playback_ : commands_;
  lane.spawn([this, name = std::move(name), args = std::move(args),
              responder = std::move(responder)]() mutable {
    // A false result means nothing answered yet, so the lane rejects here; every call gets exactly
    // one answer.
    if (!table_.dispatch(name, std::move(args), responder, state_, platform_))
      responder->reject(json::quoted(fmt::format("command {} not found", name)));
  });
}

// Registration order matters only if two subsystems register the same name; then the later one
// replaces the earlier.
CommandTable make_command_table() {
  CommandTable table;
  register_session_commands(table);
  register_export_commands(table);
  register_peak_commands(table);
  register_preview_commands(table);
  register_preset_commands(table);
  register_snapshot_commands(table);
  return table;
}

}  // namespace quarnel::commands
