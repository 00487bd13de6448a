// tessaly-entry-window [--title TEXT]
//
// One window with two entries side by side: "Message", a plain single-line entry, and
// "Password", an entry that hides what is typed (a password text to assistive technologies).
// It prints "ready" on its standard output once the window is shown, and ends when the window is
// closed or on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

GtkWidget* labelled(GtkWidget* box, const char* label, GtkWidget* entry) {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* caption = gtk_label_new(label);
  gtk_widget_set_halign(caption, GTK_ALIGN_START);
  gtk_label_set_mnemonic_widget(GTK_LABEL(caption), entry);
  gtk_box_pack_start(GTK_BOX(column), caption, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), column, TRUE, TRUE, 0);
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string title = "Entries";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
      title = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tessaly-entry-window [--title TEXT]\n");
      return 2;
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 120);
  gtk_container_set_border_width(GTK_CONTAINER(window), 16);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  GtkWidget* message = labelled(box, "Message", gtk_entry_new());
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
  labelled(box, "Password", password);
  gtk_container_add(GTK_CONTAINER(window), box);

  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(message);
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
