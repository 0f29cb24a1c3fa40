// The page's status messages, said for the window on the accessibility bus.
#include <string>

#include "platform/gtk/gtk_parts.hpp"

namespace brevanto::platform::gtk {
namespace {

// How this system's ATK hands a message to screen readers.
enum class Voice {
  Notification,       // ATK 2.50 on: the `notification` signal, with its politeness
  Announcement,       // ATK 2.46 to 2.48: the `announcement` signal
  ShownNotification,  // older: a notification that appears in the window, which readers speak as it shows
};

constexpr const char* k_notice_key = "brevanto-notice";
constexpr gint k_polite = 1;  // ATK_LIVE_POLITE, which only ATK 2.50 names

bool has_signal(const char* name, guint params) {
  const guint id = g_signal_lookup(name, ATK_TYPE_OBJECT);
  if (id == 0) return false;
  GSignalQuery query;
  g_signal_query(id, &query);
  return query.n_params == params;
}

Voice voice() {
  static const Voice chosen = [] {
    // Lets the window tests take the way of an ATK older than either signal.
    const char* older = g_getenv("BREVANTO_ATK_WITHOUT_ANNOUNCEMENTS");
    if (older && *older) return Voice::ShownNotification;
    gpointer atk = g_type_class_ref(ATK_TYPE_OBJECT);  // a class's signals exist once it does
    const Voice v = has_signal("notification", 2)   ? Voice::Notification
                    : has_signal("announcement", 1) ? Voice::Announcement
                                                    : Voice::ShownNotification;
    g_type_class_unref(atk);
    return v;
  }();
  return chosen;
}

}  // namespace

GtkWidget* announcing_holder(GtkWidget* window, GtkWidget* view) {
  if (voice() != Voice::ShownNotification) return view;
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  // Invisible and never in the pointer's way; shown only to be heard.
  GtkWidget* notice = gtk_label_new("");
  gtk_widget_set_no_show_all(notice, TRUE);
  gtk_widget_set_halign(notice, GTK_ALIGN_START);
  gtk_widget_set_valign(notice, GTK_ALIGN_START);
  gtk_widget_set_opacity(notice, 0.0);
  atk_object_set_role(gtk_widget_get_accessible(notice), ATK_ROLE_NOTIFICATION);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), notice);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), notice, TRUE);
  g_object_set_data(G_OBJECT(window), k_notice_key, notice);
  gtk_widget_show(overlay);
  return overlay;
}

void announce(GtkWidget* window, const std::string& text) {
  if (text.empty()) return;
  AtkObject* accessible = gtk_widget_get_accessible(window);
  switch (voice()) {
    case Voice::Notification:
      g_signal_emit_by_name(accessible, "notification", text.c_str(), k_polite);
      return;
    case Voice::Announcement:
      g_signal_emit_by_name(accessible, "announcement", text.c_str());
      return;
    case Voice::ShownNotification:
      if (auto* notice = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), k_notice_key))) {
        // Hidden first, so that the same words said again show again.
        gtk_widget_hide(notice);
        gtk_label_set_text(GTK_LABEL(notice), text.c_str());
        gtk_widget_show(notice);
      }
      return;
  }
}

}  // namespace brevanto::platform::gtk
