#include "shell/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/json/writer.h"
#include "shell/desktop/reveal.h"

namespace quarnel::shell {

namespace {

constexpr std::string_view kChannelKey = "__quarnelChannel";
constexpr std::string_view kPageKey = "__quarnelPage";

// One page call's reply. Owns references to WebKit objects: create, use and destroy it on the
// main thread only.
class ReplyHandle {
 public:
  ReplyHandle(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplyHandle() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  void send(const std::string& payload) {
    GBytes* bytes = g_bytes_new(payload.data(), payload.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// A text of GLib's allocation, freed with it.
struct GText {
  gchar* chars = nullptr;
  ~GText() { g_free(chars); }
};

// Hands the page one part of a waveform answer's floats, as base64 (taken over), ahead of the
// reply "b" + token that resolves the call. Passed as a function argument rather than through
// the reply, which carries long texts several times slower. Base64 is ASCII: the text is
// handed over as it is, not checked again as UTF-8 on the main thread.
void send_binary_part(WebKitWebView* view, std::uint64_t token, gchar* base64) {
  GBytes* text = g_bytes_new_take(base64, std::strlen(base64) + 1);  // with its NUL
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "token", g_variant_new_uint64(token));
  g_variant_dict_insert_value(&dict, "part",
                              g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, text, TRUE));
  g_bytes_unref(text);
  webkit_web_view_call_async_javascript_function(
      view, "window.__QUARNEL_IPC__.receive(token, part)", -1, g_variant_dict_end(&dict), nullptr,
      nullptr, nullptr, nullptr, nullptr);
}

// The floats as little-endian 32-bit values: in place on a little-endian machine.
std::span<const std::byte> little_endian_bytes(std::vector<float>& values) {
  if constexpr (std::endian::native != std::endian::little) {
    for (float& v : values)
      v = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(v)));
  }
  return std::as_bytes(std::span<const float>(values));
}

// Answers a page call once, from any thread. The WebKit reply is only touched on the main
// thread: an answer given elsewhere travels through the main queue, behind any progress
// message posted before it.
class PageResponder final : public commands::Responder {
 public:
  PageResponder(std::unique_ptr<ReplyHandle> handle, std::shared_ptr<MainQueue> queue,
                std::shared_ptr<PageTarget> target)
      : handle_(std::move(handle)),
        queue_(std::move(queue)),
        target_(std::move(target)),
        load_(target_->load) {}
  ~PageResponder() override { finish(text_reply('e', "\"command ended without an answer\"")); }

  void resolve(std::string json) override { finish(text_reply('o', std::move(json))); }
  void reject(std::string json_error) override { finish(text_reply('e', std::move(json_error))); }
  void resolve_floats(commands::FloatsAnswer answer) override {
    if (answer.values.size() < Bridge::kBinaryPeaks) {
      resolve(answer.json());
      return;
    }
    static std::atomic<std::uint64_t> next_token{1};
    const std::uint64_t token = next_token++;
    try {
      // Each part is encoded here and queued at once, so the main thread hands one part to the
      // page while the next is being encoded.
      const std::span<const std::byte> bytes = little_endian_bytes(answer.values);
      const std::size_t part = std::max<std::size_t>(Bridge::binary_part_bytes / 4 * 4, 4);
      for (std::size_t at = 0; at < bytes.size(); at += part) {
        const std::size_t n = std::min(part, bytes.size() - at);
        auto base64 = std::make_shared<GText>();
        base64->chars = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data() + at), n);
        queue_->post([base64, token, target = target_, load = load_] {
          if (!target->view || target->load != load) return;  // the page has gone or reloaded
          send_binary_part(target->view, token, std::exchange(base64->chars, nullptr));
        });
      }
    } catch (...) {
      reject(json::quoted("could not send a waveform answer"));
      return;
    }
    std::string reply = fmt::format("b{},", token);
    reply.reserve(reply.size() + answer.head.size() + answer.tail.size() + 4);
    reply.append(answer.head).append("null").append(answer.tail);
    finish([reply = std::move(reply), target = target_, load = load_](ReplyHandle& h) {
      if (!target->view || target->load != load) return;  // the page has gone or reloaded
      h.send(reply);
    });
  }

 private:
  using Send = std::function<void(ReplyHandle&)>;

  static Send text_reply(char kind, std::string json) {
    return [kind, json = std::move(json)](ReplyHandle& h) {
      std::string payload;
      payload.reserve(json.size() + 1);
      payload += kind;
      payload += json;
      h.send(payload);
    };
  }

  void finish(Send send) noexcept {
    std::unique_ptr<ReplyHandle> handle;
    {
      std::lock_guard lock(mutex_);
      handle = std::move(handle_);
    }
    if (!handle) return;
    try {
      if (queue_->on_main_thread() && queue_->idle()) {
        send(*handle);
        return;
      }
      std::shared_ptr<ReplyHandle> shared(std::move(handle));
      queue_->post([shared, send = std::move(send)] { send(*shared); });
    } catch (...) {
      std::fprintf(stderr, "could not answer a page call\n");
    }
  }

  std::mutex mutex_;
  std::unique_ptr<ReplyHandle> handle_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<PageTarget> target_;
  std::uint64_t load_;  ///< the page load that made the call
};

// A channel of one page load: its messages reach that load of the page only.
class PageChannel final : public ProgressChannel {
 public:
  PageChannel(std::uint64_t load, std::uint64_t id, std::shared_ptr<MainQueue> queue)
      : load_(load), id_(id), queue_(std::move(queue)) {}
  void send(std::string json) override {
    try {
      queue_->post_progress(load_, id_, std::move(json));
    } catch (...) {
      // A lost progress message is not an error for the sender.
    }
  }

 private:
  std::uint64_t load_;
  std::uint64_t id_;
  std::shared_ptr<MainQueue> queue_;
};

void deliver_batch(WebKitWebView* view, const std::string& batch) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(batch.c_str()));
  webkit_web_view_call_async_javascript_function(view, "window.__QUARNEL_IPC__.deliver(batch)", -1,
                                                 g_variant_dict_end(&dict), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// Marks each progress channel among a call's arguments with the page load that made the call
// (replacing any mark the page wrote itself).
void mark_channels(json::Value& args, std::uint64_t load) {
  for (auto& member : args.as_object()) {
    if (!member.value.find(kChannelKey)) continue;
    auto& fields = member.value.as_object();
    std::erase_if(fields, [](const json::Value::ObjectMember& f) { return f.key == kPageKey; });
    fields.push_back({std::string(kPageKey), json::Value(load), {}});
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer target) {
  if (event == WEBKIT_LOAD_COMMITTED)
    ++static_cast<std::shared_ptr<PageTarget>*>(target)->get()->load;
}

}  // namespace

// ---- ShellPlatform -------------------------------------------------------------------------

ShellPlatform::ShellPlatform(std::string identifier, std::shared_ptr<MainQueue> queue)
    : identifier_(std::move(identifier)), queue_(std::move(queue)) {}

TaskRuntime& ShellPlatform::runtime() {
  std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<ThreadRuntime>(4); });
  return *runtime_;
}

std::expected<std::filesystem::path, std::string> ShellPlatform::cache_dir() {
  return default_cache_dir(identifier_);
}

std::expected<std::shared_ptr<ProgressChannel>, std::string> ShellPlatform::open_channel(
    const json::Value& arg) {
  const json::Value* id = arg.find(kChannelKey);
  const json::Value* load = arg.find(kPageKey);
  if (!id || !id->is_uint() || id->as_uint() == 0 || !load || !load->is_uint())
    return std::unexpected(std::string("expected a progress channel created by the page"));
  return std::shared_ptr<ProgressChannel>(
      std::make_shared<PageChannel>(load->as_uint(), id->as_uint(), queue_));
}

std::expected<void, std::string> ShellPlatform::reveal_path(const std::filesystem::path& path) {
  return reveal_with_desktop(path);
}

// ---- Bridge --------------------------------------------------------------------------------

Bridge::Bridge(const AppConfig& config, const commands::CommandTable& table,
               commands::AppState& state, Platform& platform, std::shared_ptr<MainQueue> queue)
    : config_(config),
      queue_(std::move(queue)),
      target_(std::make_shared<PageTarget>()),
      lanes_(table, state, platform) {
  queue_->set_batch_sink([target = target_](std::uint64_t load, std::string batch) {
    if (target->view && target->load == load) deliver_batch(target->view, batch);
  });
}

void Bridge::add_component(std::unique_ptr<Component> component) {
  std::string name(component->name());
  components_[name] = std::move(component);
}

void Bridge::attach(WebKitWebView* view, std::string label) {
  target_->view = view;
  label_ = std::move(label);
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(&on_load_changed), new std::shared_ptr<PageTarget>(target_),
      +[](gpointer target, GClosure*) { delete static_cast<std::shared_ptr<PageTarget>*>(target); },
      GConnectFlags{});
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(manager,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                         nullptr);
}

void Bridge::detach() { target_->view = nullptr; }

void Bridge::call(std::string_view label, std::string_view name, json::Value args,
                  std::shared_ptr<commands::Responder> responder) {
  constexpr std::string_view plugin_prefix = "plugin:";
  if (name.starts_with(plugin_prefix)) {
    if (!config_.allows(label, name)) {
      responder->reject(json::quoted(
          fmt::format("Command {} is not allowed by the application's permissions", name)));
      return;
    }
    std::string_view rest = name.substr(plugin_prefix.size());
    std::size_t bar = rest.find('|');
    std::string_view group = rest.substr(0, bar);
    std::string_view command =
        bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    auto it = components_.find(group);
    if (it == components_.end() || !it->second->handle(command, args, responder))
      responder->reject(json::quoted(fmt::format("Command {} is not available", name)));
    return;
  }
  // The back-end's commands run on their lane, one after another in arrival order, so that
  // the main thread keeps drawing and answering meanwhile.
  lanes_.dispatch(std::string(name), std::move(args), std::move(responder));
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<Bridge*>(self_ptr);
  auto handle = std::make_unique<ReplyHandle>(reply, jsc_value_get_context(value));
  std::optional<json::Value> message;
  if (jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    auto parsed = json::parse(raw ? std::string_view(raw) : std::string_view());
    g_free(raw);
    if (parsed) message = std::move(*parsed);
  }
  const json::Value* cmd = message ? message->find("cmd") : nullptr;
  const json::Value* args = message ? message->find("args") : nullptr;
  bool well_formed = cmd && cmd->is_string() && args && args->is_object();
  auto responder = std::make_shared<PageResponder>(std::move(handle), self->queue_, self->target_);
  if (!well_formed) {
    responder->reject(json::quoted("invalid call: expected {\"cmd\": name, \"args\": object}"));
    return TRUE;
  }
  try {
    json::Value marked = *args;
    mark_channels(marked, self->target_->load);
    self->call(self->label_, cmd->as_string(), std::move(marked), responder);
  } catch (const std::exception& e) {
    responder->reject(json::quoted(fmt::format("call failed: {}", e.what())));
  } catch (...) {
    responder->reject(json::quoted("call failed"));
  }
  return TRUE;
}

}  // namespace quarnel::shell
