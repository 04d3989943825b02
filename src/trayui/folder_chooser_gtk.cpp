#include "trayui/folder_chooser_gtk.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace qm::trayui::chooser {
namespace {

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool given = false;
  std::string folder;

  void give(std::string chosen) {
    {
      std::lock_guard lock(mu);
      folder = std::move(chosen);
      given = true;
    }
    cv.notify_all();
  }
};

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(data));
  std::string chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  (*answer)->give(std::move(chosen));
}

}  // namespace

std::string chooseFolder(const std::string& title, const PostToGtk& post, const std::function<GtkWindow*()>& parent) {
  auto answer = std::make_shared<Answer>();
  post([answer, title, parent] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent ? parent() : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect(chooser, "response", G_CALLBACK(onResponse), new std::shared_ptr<Answer>(answer));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  std::unique_lock lock(answer->mu);
  answer->cv.wait(lock, [&] { return answer->given; });
  return answer->folder;
}

}  // namespace qm::trayui::chooser
