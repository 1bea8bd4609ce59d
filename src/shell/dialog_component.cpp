// "plugin:dialog|...": GTK native file choosers and message boxes.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "core/json/record.h"
#include "core/json/writer.h"
#include "shell/component_args.h"
#include "shell/components.h"
#include "shell/embedded.h"

namespace quarnel::shell {

namespace {

using commands::Args;
using commands::Responder;

// A button label of GTK's own ("_Yes", "_No", "_OK"), in the user's language as GTK has it.
std::string platform_label(const char* label) { return g_dgettext("gtk30", label); }

GtkMessageType message_type(const std::optional<std::string>& kind, GtkMessageType fallback) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  if (kind == "info") return GTK_MESSAGE_INFO;
  return fallback;
}

// "*.csv" matching any mix of letter case, as file systems here are case-sensitive.
std::string case_free_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

struct FileDialog {
  GtkFileChooserNative* native;
  std::shared_ptr<Responder> responder;
  bool multiple;
};

void on_file_dialog_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<FileDialog> d(static_cast<FileDialog*>(data));
  std::string answer = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (d->multiple) {
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      json::Writer w(answer = {});
      w.begin_array();
      for (GSList* it = names; it; it = it->next) w.string(static_cast<const char*>(it->data));
      w.end_array();
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      answer = json::quoted(name);
      g_free(name);
    }
  }
  d->responder->resolve(answer);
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
    std::string full = fmt::format("plugin:dialog|{}", command);
    if (command == "open" || command == "save") {
      Args a(args, full);
      const json::Value* options_value = OPT_TRY(a.value("options"));
      if (!options_value->is_object()) {
        responder->reject(json::quoted(
            a.invalid("options", json::invalid_type(*options_value, "struct DialogOptions"))));
        return true;
      }
      Options o(options_value, full);
      show_file_dialog(command == "save", o, std::move(responder));
      return true;
    }
    if (command == "ask" || command == "message") {
      Args a(args, full);
      std::string message = OPT_TRY(a.text("message"));
      Options o(&args, full);
      auto title = OPT_TRY(o.text("title"));
      auto kind = OPT_TRY(o.text("kind"));
      GtkWindow* parent = GTK_WINDOW(host_->main_window());
      std::string shown_title = title.value_or(host_->config().product_name);
      if (command == "message") {
        auto ok = OPT_TRY(o.text("okButtonLabel"));
        show_box(parent, shown_title, message, message_type(kind, GTK_MESSAGE_INFO),
                 {{ok.value_or(platform_label("_OK")), GTK_RESPONSE_OK}},
                 [responder](int) { responder->resolve("null"); });
      } else {
        auto yes = OPT_TRY(o.text("yesButtonLabel"));
        auto no = OPT_TRY(o.text("noButtonLabel"));
        show_box(parent, shown_title, message, message_type(kind, GTK_MESSAGE_QUESTION),
                 {{no.value_or(platform_label("_No")), GTK_RESPONSE_NO},
                  {yes.value_or(platform_label("_Yes")), GTK_RESPONSE_YES}},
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
    return std::string(embedded::shell_script("dialog.js"));
  }

  using Button = std::pair<std::string, int>;

  static void show_box(GtkWindow* parent, const std::string& title, const std::string& message,
                       GtkMessageType type, const std::vector<Button>& buttons,
                       std::function<void(int)> done) {
    GtkWidget* box = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    fit_message(parent, GTK_MESSAGE_DIALOG(box));
    for (const auto& [label, id] : buttons)
      gtk_dialog_add_button(GTK_DIALOG(box), label.c_str(), id);
    gtk_dialog_set_default_response(GTK_DIALOG(box), buttons.back().second);
    auto* cb = new std::function<void(int)>(std::move(done));
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
          auto* fn = static_cast<std::function<void(int)>*>(data);
          gtk_widget_destroy(GTK_WIDGET(dialog));
          if (*fn) (*fn)(response);
        }),
        cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
        G_CONNECT_DEFAULT);
    gtk_widget_show(box);
  }

 private:
  // A box is as wide as its text asks: the label's natural width (about 60 characters for a
  // long text), or its widest word when that is wider (a file name in the overwrite question),
  // up to two thirds of the screen; a word wider still breaks between characters. A message
  // taller than half the screen scrolls inside the box, which keeps it and its buttons on the
  // screen. Korean words stay whole, as Korean text wraps between words; only one too wide for
  // any line breaks, the words beside it stay whole.
  static void fit_message(GtkWindow* parent, GtkMessageDialog* box) {
    GtkWidget* area = gtk_message_dialog_get_message_area(box);
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    GtkLabel* label =
        children && GTK_IS_LABEL(children->data) ? GTK_LABEL(children->data) : nullptr;
    g_list_free(children);
    if (!label) return;
    const GdkRectangle work = work_area(parent);
    const int max_width = std::max(200, work.width * 2 / 3);
    const int max_height = std::max(120, work.height / 2);

    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    std::vector<Span> whole = korean_words(gtk_label_get_text(label));
    set_break_rules(label, whole);
    int word = widest_word(label);
    if (word > max_width &&
        std::erase_if(whole, [&](const Span& w) { return span_width(label, w) > max_width; })) {
      set_break_rules(label, whole);
      word = widest_word(label);
    }
    int natural = 0;
    // (Measuring a long text's natural width takes long; a word as wide as the box decides.)
    if (word < max_width) gtk_widget_get_preferred_width(GTK_WIDGET(label), nullptr, &natural);
    const int width = std::min(std::max(natural, word), max_width);
    gtk_widget_set_size_request(GTK_WIDGET(label), width, -1);
    if (text_height(label, width) <= max_height) return;

    g_object_ref(label);
    gtk_container_remove(GTK_CONTAINER(area), GTK_WIDGET(label));
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(scroller);
    gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(scrolled, TRUE);
    gtk_scrolled_window_set_max_content_width(scrolled, width);
    gtk_scrolled_window_set_min_content_height(scrolled, max_height);
    gtk_container_add(GTK_CONTAINER(scroller), GTK_WIDGET(label));
    g_object_unref(label);
    gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
    gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
    gtk_widget_show_all(scroller);
  }

  // The work area of the screen the box appears on: the parent's, or the first one for a box
  // without a parent (a message before the window is up).
  static GdkRectangle work_area(GtkWindow* parent) {
    GdkRectangle work{0, 0, 1280, 800};
    GdkDisplay* display =
        parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
    GdkWindow* window = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
    GdkMonitor* monitor = !display ? nullptr
                          : window ? gdk_display_get_monitor_at_window(display, window)
                                   : gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &work);
    return work;
  }

  // A piece of the label's text, in bytes.
  struct Span {
    guint start;
    guint end;
  };

  // The words (runs between white space) that hold Hangul.
  static std::vector<Span> korean_words(const char* text) {
    std::vector<Span> words;
    for (const char* p = text; *p;) {
      const char* word = p;
      bool korean = false;
      while (*p && !g_unichar_isspace(g_utf8_get_char(p))) {
        korean = korean || g_unichar_get_script(g_utf8_get_char(p)) == G_UNICODE_SCRIPT_HANGUL;
        p = g_utf8_next_char(p);
      }
      if (korean) words.push_back({static_cast<guint>(word - text), static_cast<guint>(p - text)});
      if (*p) p = g_utf8_next_char(p);
    }
    return words;
  }

  // No hyphen is added where a word breaks (it would read as part of a file name); the
  // `whole` pieces break nowhere inside.
  static void set_break_rules(GtkLabel* label, const std::vector<Span>& whole) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    for (const Span& w : whole) {
      PangoAttribute* kept = pango_attr_allow_breaks_new(FALSE);
      kept->start_index = w.start;
      kept->end_index = w.end;
      pango_attr_list_insert(attrs, kept);
    }
    gtk_label_set_attributes(label, attrs);
    pango_attr_list_unref(attrs);
  }

  // The width of a piece of the label's text on one line, in pixels.
  static int span_width(GtkLabel* label, const Span& span) {
    const char* text = gtk_label_get_text(label);
    PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(label), nullptr);
    pango_layout_set_text(layout, text + span.start, static_cast<int>(span.end - span.start));
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    return width;
  }

  // The width of the label's widest unbreakable piece of text, in pixels.
  static int widest_word(GtkLabel* label) {
    PangoLayout* layout = pango_layout_copy(gtk_label_get_layout(label));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_set_width(layout, 0);
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    return width;
  }

  // The label's height wrapped to `width` pixels.
  static int text_height(GtkLabel* label, int width) {
    PangoLayout* layout = pango_layout_copy(gtk_label_get_layout(label));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_width(layout, width * PANGO_SCALE);
    int height = 0;
    pango_layout_get_pixel_size(layout, nullptr, &height);
    g_object_unref(layout);
    return height;
  }

  void show_file_dialog(bool save, const Options& o, std::shared_ptr<Responder> responder) {
    auto title = o.text("title");
    auto default_path = o.text("defaultPath");
    auto directory = o.flag("directory");
    auto multiple = o.flag("multiple");
    for (const auto* failed :
         {title ? nullptr : &title.error(), default_path ? nullptr : &default_path.error(),
          directory ? nullptr : &directory.error(), multiple ? nullptr : &multiple.error()}) {
      if (failed) {
        responder->reject(json::quoted(*failed));
        return;
      }
    }
    struct Filter {
      std::string name;
      std::vector<std::string> extensions;
    };
    std::vector<Filter> filters;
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
        responder->reject(json::quoted(o.invalid("filters", list.error())));
        return;
      }
      filters = std::move(*list);
    }

    GtkFileChooserAction action = save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title->value_or("").c_str(), GTK_WINDOW(host_->main_window()),
                                    action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (!save && *multiple) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, case_free_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // A chooser opens in the folder given, else in the home folder: left to itself it opens on
    // the recently used files, where a typed path does nothing.
    std::error_code ec;
    bool placed = false;
    if (*default_path && !(*default_path)->empty()) {
      std::filesystem::path p(**default_path);
      if (save) {
        if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
          placed = gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else if (std::filesystem::is_directory(p, ec)) {
        placed = gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else if (std::filesystem::exists(p, ec)) {
        placed = gtk_file_chooser_set_filename(chooser, p.c_str());
      }
    }
    if (!placed) gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    auto* d = new FileDialog{native, std::move(responder), !save && *multiple};
    g_signal_connect(native, "response", G_CALLBACK(on_file_dialog_response), d);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  ComponentHost* host_ = nullptr;
};

}  // namespace

std::unique_ptr<Component> make_dialog_component() { return std::make_unique<DialogComponent>(); }

void show_message_box(GtkWindow* parent, const std::string& title, const std::string& message,
                      GtkMessageType type, std::function<void()> done) {
  DialogComponent::show_box(parent, title, message, type,
                            {{platform_label("_OK"), GTK_RESPONSE_OK}},
                            [done = std::move(done)](int) {
                              if (done) done();
                            });
}

}  // namespace quarnel::shell
