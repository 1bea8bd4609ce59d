#include "shell/application.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "shell/components.h"

namespace quarnel::shell {

namespace {

void add_user_script(WebKitUserContentManager* manager, std::string_view source) {
  std::string text(source);
  WebKitUserScript* script =
      webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Sets the embedded icon, with smaller copies for window managers and task bars, as every
// window's default icon and as `window`'s own.
void set_default_icon(GtkWindow* window) {
  const embedded::Image& icon = embedded::window_icon();
  auto pixels = inflate(icon.compressed, icon.size);
  if (!pixels) {
    std::fprintf(stderr, "window icon: %s\n", pixels.error().c_str());
    return;
  }
  GBytes* bytes = g_bytes_new(pixels->data(), pixels->size());
  GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                              icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  GList* list = g_list_append(nullptr, full);
  for (int size : {256, 128, 64, 48, 32, 16}) {
    int width = std::max(1, size * icon.width / std::max(icon.height, 1));
    list = g_list_append(list, gdk_pixbuf_scale_simple(full, width, size, GDK_INTERP_BILINEAR));
  }
  gtk_window_set_default_icon_list(list);
  gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

void finish_scheme_request(WebKitURISchemeRequest* request, guint status, const char* mime,
                           std::string body, const std::string& csp) {
  gsize size = body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  std::string_view type(mime);
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(type.substr(0, type.find(';'))).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The user's languages as the environment names them (LANGUAGE, LC_ALL, LC_MESSAGES, LANG),
// as language tags ("ko-KR", "ko"), most wanted first. Read from the environment rather than
// from the C library's locale, so that a language whose locale files are not installed is
// still the page's language.
std::vector<std::string> system_languages() {
  std::vector<std::string> tags;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
    std::string tag(*name);
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  return tags;
}

struct WindowSize {
  int width;
  int height;
};

// The work area (the screen less its panels) of the monitor a new window opens on: the
// primary one, else the first. The whole screen where the system names no work area.
GdkRectangle new_window_work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle work{0, 0, std::numeric_limits<int>::max() / 2, std::numeric_limits<int>::max() / 2};
  if (monitor) gdk_monitor_get_workarea(monitor, &work);
  return work;
}

// Sets the window's minimum size and answers its size: the configured ones where the work
// area less the window manager's frame (`frame`: what it adds to the width and the height)
// has room for them, else as large as that room. The page scrolls what does not fit.
WindowSize fit_sizes(GtkWindow* window, const WindowConfig& config, const GdkRectangle& work,
                     WindowSize frame) {
  const int room_width = std::max(1, work.width - frame.width);
  const int room_height = std::max(1, work.height - frame.height);
  GdkGeometry hints{};
  hints.min_width = std::min(config.min_width, room_width);
  hints.min_height = std::min(config.min_height, room_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  return {std::min(config.width, room_width), std::min(config.height, room_height)};
}

}  // namespace

// ---- Builder -------------------------------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::component(std::unique_ptr<Component> component) {
  components_.push_back(std::move(component));
  return *this;
}
Builder& Builder::manage(std::shared_ptr<commands::AppState> state) {
  state_ = std::move(state);
  return *this;
}
Builder& Builder::invoke_handler(std::shared_ptr<const commands::CommandTable> table) {
  table_ = std::move(table);
  return *this;
}
Builder& Builder::assets(AssetStore assets) {
  assets_ = std::move(assets);
  return *this;
}
Builder& Builder::options(StartOptions options) {
  options_ = options;
  return *this;
}

std::expected<std::unique_ptr<Application>, std::string> Builder::build(AppConfig config) {
  if (!state_) return std::unexpected(std::string("no managed state"));
  if (!table_) return std::unexpected(std::string("no command handler"));
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open display {}",
                                       display && *display ? display : "(DISPLAY is not set)"));
  }
  std::unique_ptr<Application> app(new Application(
      std::move(config), assets_ ? std::move(*assets_) : AssetStore(embedded::page_files()),
      options_));
  if (auto ok = app->init(std::move(components_), std::move(state_), std::move(table_)); !ok)
    return std::unexpected(ok.error());
  return app;
}

// ---- Application ---------------------------------------------------------------------------

Application::Application(AppConfig config, AssetStore assets, StartOptions options)
    : config_(std::move(config)),
      assets_(std::move(assets)),
      options_(options),
      csp_(config_.csp_header()) {}

Application::~Application() {
  if (window_) gtk_widget_destroy(window_);
  if (context_) g_object_unref(context_);
}

std::expected<void, std::string> Application::init(
    std::vector<std::unique_ptr<Component>> components, std::shared_ptr<commands::AppState> state,
    std::shared_ptr<const commands::CommandTable> table) {
  state_ = std::move(state);
  table_ = std::move(table);
  queue_ = std::make_shared<MainQueue>();
  platform_ = std::make_unique<ShellPlatform>(config_.identifier, queue_);
  bridge_ = std::make_unique<Bridge>(config_, *table_, *state_, *platform_, queue_);

  // The shell's built-in services come first, then the registered components in order.
  components.insert(components.begin(), make_app_component());
  for (auto& component : components) {
    std::string name(component->name());
    if (bridge_->components().contains(name))
      return std::unexpected(fmt::format("component {} registered twice", name));
    if (auto ok = component->init(*this); !ok)
      return std::unexpected(fmt::format("component {}: {}", name, ok.error()));
    if (std::string script = component->page_script(); !script.empty())
      page_scripts_.push_back(std::move(script));
    bridge_->add_component(std::move(component));
  }

  // A context of the application's own: the page scheme and, for automation, the permission
  // belong to this application only.
  context_ = webkit_web_context_new();
  if (auto languages = system_languages(); !languages.empty()) {
    std::vector<const gchar*> list;
    for (const auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_, list.data());
  }
  webkit_web_context_register_uri_scheme(context_, kScheme, &Application::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(&Application::on_automation_started), this);
  } else {
    create_main_window();
  }
  return {};
}

void Application::create_main_window() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  add_user_script(manager, ipc_page_script(options_.automation));
  for (const auto& script : page_scripts_) add_user_script(manager, script);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-write-console-messages-to-stdout", options_.automation ? TRUE : FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager, "settings",
      settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  bridge_->attach(view_, config_.window.label);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Application::on_decide_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&Application::on_script_dialog), this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* app = static_cast<Application*>(self);
                     if (app->window_) gtk_widget_destroy(app->window_);
                   }),
                   this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
        std::fprintf(stderr, "the page's process ended (%s); reloading\n",
                     reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
        webkit_web_view_reload(view);
      }),
      nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, config_.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), config_.window.title.c_str());
  // The frame is known once the window manager has framed the window; until then the sizes
  // fit the work area alone, and are fitted again, frame included, when the window is shown.
  const WindowSize size =
      fit_sizes(GTK_WINDOW(window_), config_.window, new_window_work_area(window_), {0, 0});
  gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
  g_signal_connect(window_, "map-event", G_CALLBACK(&Application::on_window_mapped), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* app = static_cast<Application*>(self);
                     app->bridge_->detach();
                     app->window_ = nullptr;
                     app->view_ = nullptr;
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   this);

  std::string url = fmt::format("{}/{}", kOrigin, config_.window.url);
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // The icon (a million pixels to inflate and hand to the X server) is set once the page is
  // on its way; it does not hold up the first view.
  g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer window) -> gboolean {
        set_default_icon(GTK_WINDOW(window));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window_), g_object_unref);
}

gboolean Application::on_window_mapped(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<Application*>(self_ptr);
  // Once, as it first appears: where the user puts the window later is theirs.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&on_window_mapped),
                                       self_ptr);
  GtkWindow* window = GTK_WINDOW(widget);
  GdkWindow* shown = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, shown);
  if (!monitor) return FALSE;
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  // The frame and title bar: the window manager's frame around the window, if any.
  GdkRectangle outer;
  gdk_window_get_frame_extents(shown, &outer);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  const WindowSize frame{std::max(0, outer.width - width), std::max(0, outer.height - height)};
  const WindowSize room = fit_sizes(window, self->config_.window, work, frame);
  const WindowSize fitted{std::min(width, room.width), std::min(height, room.height)};
  if (fitted.width != width || fitted.height != height)
    gtk_window_resize(window, fitted.width, fitted.height);
  // The whole window, frame included, within the work area.
  const int outer_width = fitted.width + frame.width;
  const int outer_height = fitted.height + frame.height;
  const int x = std::clamp(outer.x, work.x, std::max(work.x, work.x + work.width - outer_width));
  const int y = std::clamp(outer.y, work.y, std::max(work.y, work.y + work.height - outer_height));
  if (x != outer.x || y != outer.y) gtk_window_move(window, x, y);
  return FALSE;
}

std::expected<void, std::string> Application::run() {
  gtk_main();
  return {};
}

void Application::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<Application*>(self_ptr);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin = std::string(kOrigin) + "/";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!uri.starts_with(origin)) {
    finish_scheme_request(request, 404, "text/plain", "not found", self->csp_);
    return;
  }
  if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
    finish_scheme_request(request, 405, "text/plain", "method not allowed", self->csp_);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = self->assets_.find(path ? path : "");
  if (!asset) {
    std::fprintf(stderr, "page file %s: %s\n", path, asset.error().c_str());
    finish_scheme_request(request, 500, "text/plain", "damaged", self->csp_);
  } else if (!*asset) {
    finish_scheme_request(request, 404, "text/plain", "not found", self->csp_);
  } else {
    finish_scheme_request(request, 200, (*asset)->mime.c_str(), std::move((*asset)->bytes),
                          self->csp_);
  }
}

gboolean Application::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  std::string own = std::string(kOrigin) + "/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(own)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the web view; a link the user followed to the web, mail or
  // telephone goes to the system's default application.
  bool followed =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (followed && webkit_navigation_action_is_user_gesture(action) && is_external_address(target)) {
    if (auto opened = open_external(target); !opened)
      std::fprintf(stderr, "%s\n", opened.error().c_str());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean Application::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                       gpointer self_ptr) {
  auto* self = static_cast<Application*>(self_ptr);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      // The page's alert is normally routed to the dialog component by its page script; this
      // covers any other way an alert arrives. The page does not wait for the box.
      show_message_box(GTK_WINDOW(self->window_), self->config_.product_name,
                       webkit_script_dialog_get_message(dialog), GTK_MESSAGE_INFO);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
    default:
      return TRUE;
  }
}

void Application::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer self_ptr) {
  auto* self = static_cast<Application*>(self_ptr);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->config_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(self->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Application::on_automation_create_view),
                   self);
  g_signal_connect(session, "will-close",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { gtk_main_quit(); }),
                   nullptr);
}

WebKitWebView* Application::on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<Application*>(self_ptr);
  // The application has one window; the session drives it.
  if (!self->view_) self->create_main_window();
  return self->view_;
}

}  // namespace quarnel::shell
