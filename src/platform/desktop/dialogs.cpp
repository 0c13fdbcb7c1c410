// The file choosers: GtkFileChooserNative (the desktop portal when GTK uses
// one, else GTK's own dialog), modal on the main thread.
#include <fmt/format.h>

#include "platform/desktop/gtk_host.hpp"

namespace kovra::platform::gtk {

namespace {

// "*.png" that also matches "*.PNG": GTK 3 patterns are case-sensitive.
std::string extension_pattern(const std::string& extension) {
  // A filter for "*" or for an empty extension lets every file through.
  if (extension == "*" || extension.empty()) return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    // Each letter becomes a pair and other plain characters stay, so "mp4" gives "*.[mM][pP]4".
    if (g_ascii_isalpha(c))
      pattern += fmt::format("[{}{}]", g_ascii_tolower(c), g_ascii_toupper(c));
    else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
      pattern += fmt::format("[{}]", c);
    else
      pattern += c;
  }
  return pattern;
}

// The null labels leave GTK's own button texts. The caller owns the returned reference: a native
// chooser is not a widget, so no parent window frees it.
GtkFileChooserNative* make_chooser(GtkWindow* parent, const FileDialogOptions& options, GtkFileChooserAction action) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // chosen_files reads file paths, which a remote address may not have.
  gtk_file_chooser_set_local_only(fc, TRUE);
  for (const auto& [name, extensions] : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const std::string& extension : extensions)
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  return chooser;
}

// Starts in the folder named, or beside the file named.
void start_at(GtkFileChooser* fc, const std::string& path, bool saving) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(fc, path.c_str());
    return;
  }
  // Only an open dialog selects the existing file itself. Saving goes on below, where folder and
  // name are set apart: "/tmp/a.txt" gives the folder "/tmp" and the suggested name "a.txt".
  if (!saving && g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_set_filename(fc, path.c_str());
    return;
  }
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* base = g_path_get_basename(path.c_str());
  // Also reached when the file to open is gone: the dialog then starts in its folder with nothing
  // selected. If the folder is missing too, the chooser picks its own start.
  if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
  // GTK accepts a suggested name only in a save dialog; "." and "/" are base names that name no
  // file.
  if (saving && std::string_view(base) != "." && std::string_view(base) != "/")
    gtk_file_chooser_set_current_name(fc, base);
  g_free(dir);
  g_free(base);
}

std::vector<std::string> chosen_files(GtkFileChooser* fc) {
  std::vector<std::string> out;
  // The list and its strings belong to the caller, so each string is copied and freed before the
  // list.
  GSList* names = gtk_file_chooser_get_filenames(fc);
  for (GSList* l = names; l != nullptr; l = l->next) {
    out.emplace_back(static_cast<char*>(l->data));
    g_free(l->data);
  }
  g_slist_free(names);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> run_open_dialog(GtkWindow* parent, const FileDialogOptions& options) {
  Ref<GtkFileChooserNative> chooser(make_chooser(
      parent, options, options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN));
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser.get());
  gtk_file_chooser_set_select_multiple(fc, options.multiple);
  start_at(fc, options.default_path, false);
  // Closing the dialog gives a response other than accept and so counts as cancelling.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  return chosen_files(fc);
}

std::optional<std::string> run_save_dialog(GtkWindow* parent, const FileDialogOptions& options) {
  Ref<GtkFileChooserNative> chooser(make_chooser(parent, options, GTK_FILE_CHOOSER_ACTION_SAVE));
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser.get());
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  start_at(fc, options.default_path, true);
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  std::vector<std::string> files = chosen_files(fc);
  // An accepted dialog may still yield no path; that is reported like a cancel, as front() needs
  // an element.
  if (files.empty()) return std::nullopt;
  return files.front();
}

bool run_confirm_dialog(GtkWindow* parent, const MessageDialogOptions& options) {
  // The text goes in through "%s", so a percent sign in it is shown and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", options.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  // Pressing Enter right away answers no; accepting takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace kovra::platform::gtk
