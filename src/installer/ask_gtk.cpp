#include <gtk/gtk.h>

#include "base/graphical_session.h"
#include "installer/platform.h"

namespace qm::installer {

bool askYesNo(const std::string& title, const std::string& text) {
  // With no graphical session (a print box) nobody could answer: No.
  if (!graphicalSessionNamed()) return false;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Lets the window go away before the caller carries on or exits.
  while (gtk_events_pending()) gtk_main_iteration();
  return answer == GTK_RESPONSE_YES;
}

}  // namespace qm::installer
