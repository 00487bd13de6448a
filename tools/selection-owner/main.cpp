// selection-owner: a small GTK program that copies, as another application of the user's
// desktop does, for the clipboard tests. It puts a text or a generated picture on a selection
// (GTK then offers a picture in every image format it can write), says "ready" on standard
// output and runs until it is ended.
//
//   selection-owner CLIPBOARD|PRIMARY text WORDS
//   selection-owner CLIPBOARD|PRIMARY image WIDTHxHEIGHT
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Not one colour, so the encoders have real work, and the same every run.
GdkPixbuf* picture(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (!pixbuf) return nullptr;
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      guchar* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guchar>(x * 255 / width);
      p[1] = static_cast<guchar>(y * 255 / height);
      p[2] = static_cast<guchar>((x * 7 + y * 13) & 0xff);
    }
  return pixbuf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: selection-owner CLIPBOARD|PRIMARY text WORDS | image WxH\n");
    return 64;
  }
  if (!gtk_init_check(&argc, &argv)) return 69;
  GtkClipboard* board = gtk_clipboard_get(gdk_atom_intern(argv[1], FALSE));
  std::string kind = argv[2];
  if (kind == "text") {
    gtk_clipboard_set_text(board, argv[3], -1);
  } else if (kind == "image") {
    int width = 0, height = 0;
    if (std::sscanf(argv[3], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) return 64;
    GdkPixbuf* pixbuf = picture(width, height);
    if (!pixbuf) return 70;
    gtk_clipboard_set_image(board, pixbuf);
    g_object_unref(pixbuf);
  } else {
    return 64;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
