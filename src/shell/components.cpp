/*
 * Implements the shell's own platform components (app facts, native dialogs, opening external
 * addresses, process exit and restart) and one that refuses every command. A handle() checks the
 * command name, reads arguments through Args or the local Options reader, and answers the shared
 * Responder. OPT_TRY turns a read failure into a rejection and returns true, so the bridge sees
 * the call as handled. The dialog commands answer later, from a GTK response signal, and their
 * heap-held state is freed in that handler. The factories, show_message_box, is_external_address
 * and open_external below are what other code calls.
 */
#include "shell/components.h"

#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "core/json/record.h"
#include "core/json/writer.h"

namespace quarnel::shell {

namespace {

using commands::Args;
using commands::Responder;

// Quotes text as a JSON string literal, the form that every reject and every string resolve here
// carries.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Reads optional members of a plain options object; a member of the wrong type is refused.
class Options {
 public:
  // obj_ may be null, and then every key reads as absent. command_ only names the call in error
  // texts.
  Options(const json::Value* object, std::string command)
      : obj_(object), command_(std::move(command)) {}

  // A key that json::is_absent treats as absent gives an empty optional, not an error. Only a
  // present member that is not a string fails.
  std::expected<std::optional<std::string>, std::string> text(std::string_view key) const {
    const json::Value* v = obj_ ? obj_->find(key) : nullptr;
    if (json::is_absent(v)) return std::optional<std::string>();
    auto s = json::read_string(*v);
    if (!s) return std::unexpected(invalid(key, s.error()));
    return std::optional<std::string>(std::move(*s));
  }
  // An absent flag reads as false.
  std::expected<bool, std::string> flag(std::string_view key) const {
    const json::Value* v = obj_ ? obj_->find(key) : nullptr;
    if (json::is_absent(v)) return false;
    auto b = json::read_bool(*v);
    if (!b) return std::unexpected(invalid(key, b.error()));
    return *b;
  }
  const json::Value* raw(std::string_view key) const { return obj_ ? obj_->find(key) : nullptr; }
  // For key "title" and command "plugin:dialog|open" this gives "invalid args `title` for command
  // `plugin:dialog|open`: " followed by the message.
  std::string invalid(std::string_view key, std::string_view message) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
  }

 private:
  const json::Value* obj_;
  std::string command_;
};

// A GNU statement expression. It yields the expected's value, or else rejects with its error and
// returns true from the enclosing handle(). That handle() must have `responder` in scope and
// return bool.
#define OPT_TRY(expr)                                     \
  ({                                                      \
    auto quarnel_opt_ = (expr);                           \
    if (!quarnel_opt_) {                                  \
      responder->reject(json_text(quarnel_opt_.error())); \
      return true;                                        \
    }                                                     \
    std::move(*quarnel_opt_);                             \
  })

// ---- app -------------------------------------------------------------------------------------

class AppComponent final : public Component {
 public:
  std::string_view name() const override { return "app"; }
  std::expected<void, std::string> init(ComponentHost& host) override {
    host_ = &host;
    return {};
  }
  bool handle(std::string_view command, const json::Value&,
              std::shared_ptr<Responder> responder) override {
    // host_ is set only by init(), so a command handled before init() would dereference null.
    const AppConfig& c = host_->config();
    if (command == "version") {
      responder->resolve(json_text(c.version));
    } else if (command == "name") {
      responder->resolve(json_text(c.product_name));
    } else if (command == "identifier") {
      responder->resolve(json_text(c.identifier));
    } else if (command == "shell_version") {
      // Reports the major.minor.micro version of the WebKitGTK library loaded at run time, not the
      // one built against.
      responder->resolve(
          json_text(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                                webkit_get_minor_version(), webkit_get_micro_version())));
    } else {
      // An unknown command returns false without answering, and the bridge then rejects it as not
      // available.
      return false;
    }
    return true;
  }

 private:
  ComponentHost* host_ = nullptr;
};

// ---- dialog ----------------------------------------------------------------------------------

GtkMessageType message_type(const std::optional<std::string>& kind, GtkMessageType fallback) {
  // Only these three exact names map. An absent or other kind gives the fallback: info for
  // message, question for ask.
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  if (kind == "info") return GTK_MESSAGE_INFO;
  return fallback;
}

// "*.csv" matching any mix of letter case, as file systems here are case-sensitive.
std::string case_free_pattern(std::string_view extension) {
  // A lone "*" stays match-all, without the "*." prefix.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    // Each letter becomes a bracket of both cases, so "csv" gives "*.[cC][sS][vV]".
    if (std::isalpha(static_cast<unsigned char>(c))) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Glob characters are bracketed so they match literally: "a*" gives "*.[aA][*]".
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// State of one open file chooser, owned from show_file_dialog until on_file_dialog_response
// deletes it.
struct FileDialog {
  GtkFileChooserNative* native;
  std::shared_ptr<Responder> responder;
  // True only for an open dialog that allows several files. It decides between an array answer and
  // a single path.
  bool multiple;
};

// Runs on the dialog's response and takes ownership of the FileDialog. Cancel or close resolves
// null. A multi-select resolves an array of paths, and a single select resolves a path string, or
// null when GTK gives no file name.
void on_file_dialog_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<FileDialog> d(static_cast<FileDialog*>(data));
  std::string answer = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (d->multiple) {
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      // answer is emptied before the writer gets it, so the array replaces "null" rather than
      // following it.
      json::Writer w(answer = {});
      w.begin_array();
      for (GSList* it = names; it; it = it->next) w.string(static_cast<const char*>(it->data));
      w.end_array();
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      answer = json_text(name);
      g_free(name);
    }
  }
  d->responder->resolve(answer);
  // Drops the reference that gtk_file_chooser_native_new returned, after the answer is given.
  g_object_unref(d->native);
}

class DialogComponent final : public Component {
 public:
  std::string_view name() const override { return "dialog"; }
  std::expected<void, std::string> init(ComponentHost& host) override {
    host_ = &host;
    return {};
  }

  bool handle(std::string_view command, const json::Value& args,
              std::shared_ptr<Responder> responder) override {
    // Names the call in argument errors, for example "plugin:dialog|open".
    std::string full = fmt::format("plugin:dialog|{}", command);
    if (command == "open" || command == "save") {
      Args a(args, full);
      // A failed read of options is refused by OPT_TRY. A present value that is not an object is
      // refused below with the DialogOptions type name.
      const json::Value* options_value = OPT_TRY(a.value("options"));
      if (!options_value->is_object()) {
        responder->reject(json_text(
            a.invalid("options", json::invalid_type(*options_value, "struct DialogOptions"))));
        return true;
      }
      Options o(options_value, full);
      show_file_dialog(command == "save", o, std::move(responder));
      return true;
    }
    if (command == "ask" || command == "message") {
      Args a(args, full);
      // message is required. title, kind and the button labels are optional and read from the same
      // argument object.
      std::string message = OPT_TRY(a.text("message"));
      Options o(&args, full);
      auto title = OPT_TRY(o.text("title"));
      auto kind = OPT_TRY(o.text("kind"));
      // main_window() is nullptr while there is no window, and the box is then shown without a
      // parent.
      GtkWindow* parent = GTK_WINDOW(host_->main_window());
      // Without a title the box shows the product name.
      std::string shown_title = title.value_or(host_->config().product_name);
      if (command == "message") {
        auto ok = OPT_TRY(o.text("okButtonLabel"));
        // A message box resolves null however it is closed.
        show_box(parent, shown_title, message, message_type(kind, GTK_MESSAGE_INFO),
                 {{ok.value_or("OK"), GTK_RESPONSE_OK}},
                 [responder](int) { responder->resolve("null"); });
      } else {
        auto yes = OPT_TRY(o.text("yesButtonLabel"));
        auto no = OPT_TRY(o.text("noButtonLabel"));
        // No is added before Yes, and show_box makes the last button the default, so Yes is the
        // default answer. Any response other than Yes, closing the box included, resolves false.
        show_box(parent, shown_title, message, message_type(kind, GTK_MESSAGE_QUESTION),
                 {{no.value_or("No"), GTK_RESPONSE_NO}, {yes.value_or("Yes"), GTK_RESPONSE_YES}},
                 [responder](int response) {
                   responder->resolve(response == GTK_RESPONSE_YES ? "true" : "false");
                 });
      }
      return true;
    }
    return false;
  }

  std::string page_script() const override {
    // The page's alert() becomes a native message box; the page does not wait for it.
    return R"JS((() => {
  'use strict';
  const ipc = window.__QUARNEL_IPC__;
  window.alert = (message) => {
    ipc.invoke('plugin:dialog|message', { message: String(message ?? '') }).catch((e) => console.error(e));
  };
})();
)JS";
  }

  using Button = std::pair<std::string, int>;

  // Shows a modal box that is destroyed with its parent. done gets the response id after the box
  // is destroyed. buttons must not be empty, because its last entry becomes the default response.
  static void show_box(GtkWindow* parent, const std::string& title, const std::string& message,
                       GtkMessageType type, const std::vector<Button>& buttons,
                       std::function<void(int)> done) {
    GtkWidget* box = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    for (const auto& [label, id] : buttons)
      gtk_dialog_add_button(GTK_DIALOG(box), label.c_str(), id);
    gtk_dialog_set_default_response(GTK_DIALOG(box), buttons.back().second);
    // The callback lives on the heap and is deleted by the closure's destroy notifier when the
    // handler is disconnected along with the box.
    auto* cb = new std::function<void(int)>(std::move(done));
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
          auto* fn = static_cast<std::function<void(int)>*>(data);
          gtk_widget_destroy(GTK_WIDGET(dialog));
          // An empty std::function is skipped rather than called.
          if (*fn) (*fn)(response);
        }),
        cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
        G_CONNECT_DEFAULT);
    gtk_widget_show(box);
  }

 private:
  // Reads all four options first and refuses with the first failure, in the order title,
  // defaultPath, directory, multiple. This happens before any GTK object is made.
  void show_file_dialog(bool save, const Options& o, std::shared_ptr<Responder> responder) {
    auto title = o.text("title");
    auto default_path = o.text("defaultPath");
    auto directory = o.flag("directory");
    auto multiple = o.flag("multiple");
    for (const auto* failed :
         {title ? nullptr : &title.error(), default_path ? nullptr : &default_path.error(),
          directory ? nullptr : &directory.error(), multiple ? nullptr : &multiple.error()}) {
      if (failed) {
        responder->reject(json_text(*failed));
        return;
      }
    }
    struct Filter {
      std::string name;
      std::vector<std::string> extensions;
    };
    std::vector<Filter> filters;
    // Filters are optional. Each must be a {name, extensions} record with a string name and a list
    // of strings, and one bad filter refuses the whole call.
    if (const json::Value* f = o.raw("filters"); !json::is_absent(f)) {
      auto list = json::read_seq<Filter>(*f, [](const json::Value& v) -> json::ReadResult<Filter> {
        auto fields = json::read_record(v, {"name", "extensions"}, "struct DialogFilter");
        if (!fields) return std::unexpected(fields.error());
        auto name = json::read_string(*(*fields)[0]);
        if (!name) return std::unexpected(name.error());
        auto ext = json::read_seq<std::string>(*(*fields)[1], json::read_string);
        if (!ext) return std::unexpected(ext.error());
        return Filter{std::move(*name), std::move(*ext)};
      });
      if (!list) {
        responder->reject(json_text(o.invalid("filters", list.error())));
        return;
      }
      filters = std::move(*list);
    }

    // Save wins over directory. directory chooses folders, and otherwise files are opened.
    GtkFileChooserAction action = save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title->value_or("").c_str(), GTK_WINDOW(host_->main_window()),
                                    action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // multiple applies only when opening. A save dialog asks before overwriting an existing file.
    if (!save && *multiple) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, case_free_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // An absent or empty defaultPath leaves GTK's own starting folder.
    if (*default_path && !(*default_path)->empty()) {
      std::filesystem::path p(**default_path);
      // For save, "/tmp/out.csv" sets the folder /tmp and suggests the name out.csv. A bare name
      // sets only the name.
      if (save) {
        if (p.has_parent_path())
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else if (std::filesystem::is_directory(p)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, p.c_str());
      }
    }
    // Ownership of d passes to the response handler, which deletes it. multiple is false for save
    // even if the option was set.
    auto* d = new FileDialog{native, std::move(responder), !save && *multiple};
    g_signal_connect(native, "response", G_CALLBACK(on_file_dialog_response), d);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  ComponentHost* host_ = nullptr;
};

// ---- opener ----------------------------------------------------------------------------------

class OpenerComponent final : public Component {
 public:
  std::string_view name() const override { return "shell"; }
  bool handle(std::string_view command, const json::Value& args,
              std::shared_ptr<Responder> responder) override {
    if (command != "open") return false;
    Args a(args, "plugin:shell|open");
    std::string path = OPT_TRY(a.text("path"));
    // A local path or any other scheme is refused, with the refused text quoted in the error.
    if (!is_external_address(path)) {
      responder->reject(json_text(fmt::format(
          "Not allowed to open {}: only web, mail and telephone addresses are opened", path)));
      return true;
    }
    // A launch failure rejects with open_external's message, and success resolves null.
    if (auto opened = open_external(path); !opened) {
      responder->reject(json_text(opened.error()));
      return true;
    }
    responder->resolve("null");
    return true;
  }

  // Only unprevented primary-button clicks on links with target _blank whose URL, resolved against
  // the page base, is web, mail or telephone are taken over. Other clicks keep the browser's
  // behaviour.
  std::string page_script() const override {
    // Links that target a new window open in the system's default application.
    return R"JS((() => {
  'use strict';
  const ipc = window.__QUARNEL_IPC__;
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link || link.target !== '_blank') return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    ipc.invoke('plugin:shell|open', { path: url.href }).catch((e) => console.error(e));
  });
})();
)JS";
  }
};

// ---- process ---------------------------------------------------------------------------------

class ProcessComponent final : public Component {
 public:
  // The executable's path is read now, before an update can replace the file: afterwards
  // /proc/self/exe names the old, deleted program.
  explicit ProcessComponent(std::vector<std::string> argv)
      : argv_(std::move(argv)), executable_(read_executable_path()) {}
  std::string_view name() const override { return "process"; }
  bool handle(std::string_view command, const json::Value& args,
              std::shared_ptr<Responder> responder) override {
    // exit needs no code and then uses 0. A given code must be an integer from -255 to 255, or the
    // call is refused. The call is never answered, because the process ends here.
    if (command == "exit") {
      Options o(&args, "plugin:process|exit");
      int code = 0;
      if (const json::Value* v = o.raw("code"); !json::is_absent(v)) {
        if (!v->is_integer() || (v->is_uint() && v->as_uint() > 255) ||
            (!v->is_uint() && v->as_negint() < -255)) {
          responder->reject(json_text(o.invalid("code", json::invalid_type(*v, "i32"))));
          return true;
        }
        code = v->is_uint() ? static_cast<int>(v->as_uint()) : static_cast<int>(v->as_negint());
      }
      // Nothing is saved at exit and running work is abandoned.
      std::fflush(nullptr);
      // _Exit skips destructors and atexit handlers, which is why the stdio buffers are flushed by
      // hand just before.
      std::_Exit(code);
    }
    // restart replaces the process image, keeping the stored arguments. Success never answers
    // because the process is replaced. Only an execv failure reaches the rejection, which carries
    // errno's text.
    if (command == "restart") {
      std::vector<char*> argv;
      // The pointers point into argv_'s strings, and execv needs the array to end with a null
      // entry.
      for (auto& a : argv_) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::fflush(nullptr);
      // Falls back to /proc/self/exe when the path could not be read at construction.
      execv(executable_.empty() ? "/proc/self/exe" : executable_.c_str(), argv.data());
      responder->reject(json_text(fmt::format("Could not restart: {}", std::strerror(errno))));
      return true;
    }
    return false;
  }

 private:
  // An empty string marks a failed read, which handle() replaces with /proc/self/exe.
  static std::string read_executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }

  std::vector<std::string> argv_;
  std::string executable_;
};

// ---- unavailable -----------------------------------------------------------------------------

class UnavailableComponent final : public Component {
 public:
  UnavailableComponent(std::string name, std::string reason)
      : name_(std::move(name)), reason_(std::move(reason)) {}
  std::string_view name() const override { return name_; }
  // Claims every command, so the bridge never reports one as unknown. Name "updater", command
  // "check" and reason "not built" give "Command plugin:updater|check is not available: not
  // built".
  bool handle(std::string_view command, const json::Value&,
              std::shared_ptr<Responder> responder) override {
    responder->reject(json_text(
        fmt::format("Command plugin:{}|{} is not available: {}", name_, command, reason_)));
    return true;
  }

 private:
  std::string name_;
  std::string reason_;
};

}  // namespace

// Factories for the components above, whose concrete types stay in this translation unit.
std::unique_ptr<Component> make_app_component() { return std::make_unique<AppComponent>(); }
std::unique_ptr<Component> make_dialog_component() { return std::make_unique<DialogComponent>(); }
std::unique_ptr<Component> make_opener_component() { return std::make_unique<OpenerComponent>(); }
std::unique_ptr<Component> make_process_component(std::vector<std::string> argv) {
  return std::make_unique<ProcessComponent>(std::move(argv));
}
std::unique_ptr<Component> make_unavailable_component(std::string name, std::string reason) {
  return std::make_unique<UnavailableComponent>(std::move(name), std::move(reason));
}

// A one-button OK box built on show_box. done, when set, runs once the box closes by any response.
void show_message_box(GtkWindow* parent, const std::string& title, const std::string& message,
                      GtkMessageType type, std::function<void()> done) {
  DialogComponent::show_box(parent, title, message, type, {{"OK", GTK_RESPONSE_OK}},
                            [done = std::move(done)](int) {
                              if (done) done();
                            });
}

bool is_external_address(std::string_view uri) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (uri.size() > scheme.size() &&
        g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) {
      // No white space or control characters: the address goes to another program as is.
      for (unsigned char c : uri)
        if (c <= 0x20 || c == 0x7f) return false;
      return true;
    }
  }
  return false;
}

std::expected<void, std::string> open_external(std::string_view uri) {
  GError* error = nullptr;
  std::string text(uri);
  // Hands the address to the desktop's default handler for its scheme. A failure becomes an error
  // text naming the address.
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message =
        fmt::format("Could not open {}: {}", text, error ? error->message : "unknown error");
    // error is freed only when GLib has set it.
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace quarnel::shell
