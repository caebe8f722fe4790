// Build tool: decodes a PNG with gdk-pixbuf and writes a C++ source that holds its pixels as
// raw RGBA bytes, row after row with no padding.
//   corv-icon-rgba INPUT.png WIDTH HEIGHT OUTPUT.cpp
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Returns 2 for wrong usage and 1 for a failure. The whole output is built in memory before the
// file is opened, so a rejected image leaves an existing output file untouched.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: corv-icon-rgba INPUT.png WIDTH HEIGHT OUTPUT.cpp\n");
    return 2;
  }
  // Text that is not a number becomes 0, which no image measures, so the size check refuses it.
  const int want_w = std::atoi(argv[2]), want_h = std::atoi(argv[3]);
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(argv[1], &err);
  if (!pb) {
    std::fprintf(stderr, "corv-icon-rgba: %s\n", err->message);
    return 1;
  }
  if (gdk_pixbuf_get_width(pb) != want_w || gdk_pixbuf_get_height(pb) != want_h ||
      gdk_pixbuf_get_bits_per_sample(pb) != 8 ||
      gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB) {
    std::fprintf(stderr, "corv-icon-rgba: %s is not a %dx%d 8-bit RGB image\n", argv[1], want_w,
                 want_h);
    return 1;
  }
  // The writer below needs four bytes per pixel. Adding alpha returns a new, opaque image, so the
  // old one is released.
  if (!gdk_pixbuf_get_has_alpha(pb)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    pb = with_alpha;
  }
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  // The generated constants say extern because a const at namespace scope is otherwise private to
  // its source file.
  std::string out =
      "// Generated from " + std::string(argv[1]) +
      " by corv-icon-rgba.\n#include <cstdint>\n\nnamespace corv::app {\n"
      "extern const uint32_t kAppIconWidth = " + std::to_string(want_w) + ";\n"
      "extern const uint32_t kAppIconHeight = " + std::to_string(want_h) + ";\n"
      "extern const uint8_t kAppIconRgba[" + std::to_string(want_w * want_h * 4) + "] = {";
  for (int y = 0; y < want_h; ++y) {
    out += "\n   ";
    // Rows start at multiples of the stride, which may exceed width * 4, so padding is skipped.
    for (int x = 0; x < want_w * 4; ++x) out += " " + std::to_string(px[y * stride + x]) + ",";
  }
  out += "\n};\n}  // namespace corv::app\n";
  g_object_unref(pb);
  FILE* f = std::fopen(argv[4], "wb");
  // Closing flushes buffered bytes, so its result counts as part of the write.
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "corv-icon-rgba: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
