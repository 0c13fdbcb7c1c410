// Text on the clipboard: read as UTF-8, written as this process's selection
// (kept by a clipboard manager, when there is one, after we exit).
#include "platform/desktop/gtk_host.hpp"

namespace kovra::platform::gtk {

namespace {

// GTK calls this each time a program asks for the text, perhaps long after write_clipboard_text
// returned, so it reads the heap copy.
void provide_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

// Runs when the selection is replaced or cleared, which ends the copy's life.
void drop_text(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

std::optional<std::string> read_clipboard_text() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Runs the main loop while it waits for the owner's answer, so other events may be handled
  // before it returns.
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

Status write_clipboard_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* owned = new std::string(text);
  const gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), provide_text,
                                                     drop_text, owned);
  gtk_target_table_free(targets, count);
  // On failure GTK ignores both callbacks, so drop_text will not run and the copy is freed here.
  if (!taken) {
    delete owned;
    return fail("无法占用剪贴板");
  }
  // A null list offers every target to the clipboard manager.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

}  // namespace kovra::platform::gtk
