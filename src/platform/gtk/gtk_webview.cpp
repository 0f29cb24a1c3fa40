// The page view of the main window.
#include <string>

#include "base/file_io.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"
#include "platform/gtk/gtk_parts.hpp"
#include "platform/page_policy.hpp"

namespace brevanto::platform::gtk {
namespace {

// What the view's signal handlers need; owned by the view.
struct PageState {
  // A copy, as is the callback below, so the handlers do not depend on the caller's PageSource
  // staying alive.
  std::string origin;
  std::function<void(std::string_view)> on_external_link;
};

// Either sign is enough: a gesture covers script acting on a click or key, the link type covers a
// plain link.
bool followed_by_user(WebKitNavigationAction* action) {
  return webkit_navigation_action_is_user_gesture(action) ||
         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
}

// Returning TRUE tells WebKit the decision is made here. A page of our own origin loads in place;
// a clicked link to another site is ignored and passed to on_external_link; a script's jump to
// another site without a gesture is ignored with nothing opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: show what was allowed
  auto* page = static_cast<PageState*>(data);
  // Navigation and new-window decisions share this class; a response decision is of another class,
  // so it has to return before the cast.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(url, page->origin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Other sites never load here, where the injected secret and the page's
  // commands are; a link the user followed opens in the browser instead. New
  // windows are refused too, our own page's included: there is one window.
  webkit_policy_decision_ignore(decision);
  if (followed_by_user(action) && !is_own_page(url, page->origin) && page->on_external_link) {
    page->on_external_link(url);
  }
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);  // the page needs no device, location or notification
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The started, redirected and committed stages are skipped, so a load logs here once, when it
  // ends.
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  append_app_log(LogLevel::Info, "window", std::string("page loaded: ") + (uri ? uri : ""));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  append_app_log(LogLevel::Warn, "window",
                 std::string("page failed to load: ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
  // FALSE leaves WebKit to show its own error page.
  return FALSE;
}

void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "ended";
  append_app_log(LogLevel::Warn, "window", std::string("page process ") + why + "; reloading");
  // Reloading starts a new page process; the secret script belongs to the view's content manager
  // and runs again there.
  webkit_web_view_reload(view);
}

// "http://127.0.0.1:8080" -> "http://127.0.0.1".
std::string without_port(std::string_view origin) {
  const auto host = origin.find("://");
  const auto colon = origin.rfind(':');
  // For the example above, host is 4 and colon is 16, past the limit of 7, so the first 16
  // characters stay. Without a port the last colon is the scheme's own at 4, below 7, and the text
  // returns unchanged.
  if (host == std::string_view::npos || colon == std::string_view::npos || colon < host + 3) return std::string(origin);
  return std::string(origin.substr(0, colon));
}

// Scales 0 to 255 onto 0.0 to 1.0, so 51 becomes 0.2; alpha stays at 1.0, opaque.
GdkRGBA to_rgba(RgbColor c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0}; }

}  // namespace

WebKitWebContext* make_web_context(const std::filesystem::path& data_dir) {
  (void)create_or_repair_private_dir(data_dir);  // WebKit creates what is missing; this only makes it private
  const std::string data = data_dir.string();
  const std::string cache = (data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  // One local page: no need for the memory a browser's caches take.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

GtkWidget* make_page_view(WebKitWebContext* context, const PageSource& page, RgbColor background) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Allow lists match scheme and host but not the port, so the script
  // itself checks the whole origin before it hands the secret over.
  std::string script = "if (window.location.origin === ";
  // append_json_string has to supply the quotes and escapes, since the script text around the
  // values has none.
  json::append_json_string(script, page.origin);
  script += ") window.__BREVANTO_SECRET__ = ";
  json::append_json_string(script, page.secret);
  script += ";";
  const std::string allowed = without_port(page.origin) + "/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  // Runs before the page's own scripts, so they find the secret already set, and does not run in
  // embedded frames.
  WebKitUserScript* secret = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, secret);
  webkit_user_script_unref(secret);

  // The view is returned with a floating reference, for a container or the caller to claim.
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  auto* state = new PageState{page.origin, page.on_external_link};
  // Deleted with the view. GObject disconnects the handlers before it frees this data, so none of
  // them sees a deleted state.
  g_object_set_data_full(G_OBJECT(view), "brevanto-page", state, [](gpointer p) { delete static_cast<PageState*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated), nullptr);

  set_view_background(view, background);
  const std::string address = page.origin + "/";
  // Comes last, so the script, settings and handlers are in place for the first load, which itself
  // goes through on_decide_policy.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  return view;
}

// The colour shows until the page paints, and wherever the page is transparent.
void set_view_background(GtkWidget* view, RgbColor background) {
  const GdkRGBA rgba = to_rgba(background);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);
}

// Returns a reference the caller must release, as set_picture does, or null when the bytes do not
// load as a PNG.
GdkPixbuf* decode_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf and is released below, so the result needs a reference of its
    // own.
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace brevanto::platform::gtk
