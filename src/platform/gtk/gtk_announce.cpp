// The page's status messages, said for the window on the accessibility bus.
#include <string>

#include "platform/gtk/gtk_parts.hpp"

namespace brevanto::platform::gtk {
namespace {

constexpr const char* k_notice_key = "brevanto-notice";

}  // namespace

// A notification that appears in the window is what every reader speaks:
// Orca speaks one as it shows, from Orca 43 (which has no ear for ATK's
// `announcement` or `notification` signals) to the newest. The signals
// would reach only the newer readers, and sent beside the notification
// they would have those say each message twice.
GtkWidget* announcing_holder(GtkWidget* window, GtkWidget* view) {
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
  if (auto* notice = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), k_notice_key))) {
    // Hidden first, so that the same words said again show again.
    gtk_widget_hide(notice);
    gtk_label_set_text(GTK_LABEL(notice), text.c_str());
    gtk_widget_show(notice);
  }
}

}  // namespace brevanto::platform::gtk
