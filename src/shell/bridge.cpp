#include "shell/bridge.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "core/json/writer.h"

namespace quarnel::shell {

namespace {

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

// Answers a page call once, from any thread. The WebKit reply is only touched on the main
// thread: an answer given elsewhere travels through the main queue, behind any progress
// message posted before it.
class PageResponder final : public commands::Responder {
 public:
  PageResponder(std::unique_ptr<ReplyHandle> handle, std::shared_ptr<MainQueue> queue)
      : handle_(std::move(handle)), queue_(std::move(queue)) {}
  ~PageResponder() override { finish('e', "\"command ended without an answer\""); }

  void resolve(std::string json) override { finish('o', std::move(json)); }
  void reject(std::string json_error) override { finish('e', std::move(json_error)); }

 private:
  void finish(char kind, std::string json) noexcept {
    std::unique_ptr<ReplyHandle> handle;
    {
      std::lock_guard lock(mutex_);
      handle = std::move(handle_);
    }
    if (!handle) return;
    try {
      std::string payload;
      payload.reserve(json.size() + 1);
      payload += kind;
      payload += json;
      if (queue_->on_main_thread() && queue_->idle()) {
        handle->send(payload);
        return;
      }
      std::shared_ptr<ReplyHandle> shared(std::move(handle));
      queue_->post([shared, payload = std::move(payload)] { shared->send(payload); });
    } catch (...) {
      std::fprintf(stderr, "could not answer a page call\n");
    }
  }

  std::mutex mutex_;
  std::unique_ptr<ReplyHandle> handle_;
  std::shared_ptr<MainQueue> queue_;
};

class PageChannel final : public ProgressChannel {
 public:
  PageChannel(std::uint64_t id, std::shared_ptr<MainQueue> queue)
      : id_(id), queue_(std::move(queue)) {}
  void send(std::string json) override {
    try {
      queue_->post_progress(id_, std::move(json));
    } catch (...) {
      // A lost progress message is not an error for the sender.
    }
  }

 private:
  std::uint64_t id_;
  std::shared_ptr<MainQueue> queue_;
};

std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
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
  const json::Value* id = arg.find("__quarnelChannel");
  if (!id || !id->is_uint() || id->as_uint() == 0)
    return std::unexpected(std::string("expected a progress channel created by the page"));
  return std::shared_ptr<ProgressChannel>(std::make_shared<PageChannel>(id->as_uint(), queue_));
}

std::expected<void, std::string> ShellPlatform::reveal_path(const std::filesystem::path& path) {
  return reveal_with_desktop(path);
}

// ---- Bridge --------------------------------------------------------------------------------

Bridge::Bridge(const AppConfig& config, const commands::CommandTable& table,
               commands::AppState& state, Platform& platform, std::shared_ptr<MainQueue> queue)
    : config_(config),
      table_(table),
      state_(state),
      platform_(platform),
      queue_(std::move(queue)) {}

void Bridge::add_component(std::unique_ptr<Component> component) {
  std::string name(component->name());
  components_[name] = std::move(component);
}

void Bridge::attach(WebKitUserContentManager* manager, std::string label) {
  labels_[manager] = std::move(label);
  g_signal_connect(manager,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                         nullptr);
}

void Bridge::call(std::string_view label, std::string_view name, json::Value args,
                  std::shared_ptr<commands::Responder> responder) {
  constexpr std::string_view plugin_prefix = "plugin:";
  if (name.starts_with(plugin_prefix)) {
    if (!config_.allows(label, name)) {
      responder->reject(json_text(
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
      responder->reject(json_text(fmt::format("Command {} is not available", name)));
    return;
  }
  if (!table_.dispatch(name, std::move(args), responder, state_, platform_))
    responder->reject(json_text(fmt::format("command {} not found", name)));
}

gboolean Bridge::on_message(WebKitUserContentManager* manager, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<Bridge*>(self_ptr);
  auto handle = std::make_unique<ReplyHandle>(reply, jsc_value_get_context(value));
  auto responder = std::make_shared<PageResponder>(std::move(handle), self->queue_);
  try {
    if (!jsc_value_is_string(value)) {
      responder->reject(json_text("invalid call: expected the page script's message"));
      return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    auto message = json::parse(text);
    const json::Value* cmd = message ? message->find("cmd") : nullptr;
    const json::Value* args = message ? message->find("args") : nullptr;
    if (!cmd || !cmd->is_string() || !args || !args->is_object()) {
      responder->reject(json_text("invalid call: expected {\"cmd\": name, \"args\": object}"));
      return TRUE;
    }
    auto label = self->labels_.find(manager);
    self->call(label == self->labels_.end() ? std::string_view() : std::string_view(label->second),
               cmd->as_string(), *args, responder);
  } catch (const std::exception& e) {
    responder->reject(json_text(fmt::format("call failed: {}", e.what())));
  } catch (...) {
    responder->reject(json_text("call failed"));
  }
  return TRUE;
}

void Bridge::deliver(WebKitWebView* view, std::string batch) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_take_string(g_strdup(batch.c_str())));
  GVariant* args = g_variant_dict_end(&dict);
  webkit_web_view_call_async_javascript_function(view, "window.__QUARNEL_IPC__.deliver(batch)", -1,
                                                 args, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quarnel::shell
