/*
 * Paints every picture as vector shapes with cairo and pango, so one routine serves each size. The
 * mark is drawn on a unit square and menu images on a 16-unit grid, and the callers scale these to
 * pixels. The splash goes straight onto the caller's context, while pixbufs and the PNG file go
 * through a temporary ARGB surface that is freed before returning. No state is kept between calls.
 */
#include "app/desktop_art.h"

#include <gdk/gdk.h>
#include <pango/pangocairo.h>

#include <cmath>

#include "app/tray_model.h"

namespace vx {

namespace {

// The mark: "((V))" in white on a round badge, the V for the server's name
// and the arcs for voice going out to both sides.
void DrawMark(cairo_t* cr, double x, double y, double size) {
  // Everything below is in fractions of the mark's side, pen widths included: at size 84 the 0.1
  // line is 8.4 pixels wide. The save and restore pair keeps this scale, and the line settings,
  // from leaking into the caller's later drawing.
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, size, size);

  cairo_pattern_t* badge = cairo_pattern_create_linear(0, 0, 1, 1);
  cairo_pattern_add_color_stop_rgb(badge, 0, 0.13, 0.59, 0.95);
  cairo_pattern_add_color_stop_rgb(badge, 1, 0.05, 0.64, 0.55);
  cairo_arc(cr, 0.5, 0.5, 0.48, 0, 2 * M_PI);
  cairo_set_source(cr, badge);
  cairo_fill(cr);
  // The context holds its own reference to the pattern while it is the source, so only the local
  // one is dropped.
  cairo_pattern_destroy(badge);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, 0.1);
  cairo_move_to(cr, 0.37, 0.32);
  cairo_line_to(cr, 0.5, 0.7);
  cairo_line_to(cr, 0.63, 0.32);
  cairo_stroke(cr);

  cairo_set_line_width(cr, 0.055);
  for (double r : {0.24, 0.34}) {
    // Without a new sub-path, cairo would join each arc to the end of the previous one with a
    // straight line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0.5, 0.5, r, -0.45, 0.45);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0.5, 0.5, r, M_PI - 0.45, M_PI + 0.45);
  }
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Uses the context's current source colour, so set that first. The text is measured before it is
// placed: a 101-pixel line centred on 123.5 starts at x = 73.
void DrawText(cairo_t* cr, const char* text, const char* font, double centreX, double top) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, text, -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  cairo_move_to(cr, centreX - w / 2.0, top);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

// Draws into a fresh square surface and returns it as a pixbuf.
template <typename Draw>
GdkPixbuf* PaintPixbuf(int size, Draw draw) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw(cr);
  cairo_destroy(cr);
  // The pixbuf gets its own copy of the pixels, so the surface can go. Whatever was not painted
  // stays transparent.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

// Expects a context already scaled to the grid. An unknown image draws nothing, which leaves a
// transparent picture.
void DrawMenuImage(cairo_t* cr, int image) {
  // Drawn on a 16-unit grid; lines sit on half units to stay sharp.
  cairo_set_line_width(cr, 1.5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  switch (image) {
    case tiAdministration:  // a browser window
      cairo_set_source_rgb(cr, 0.13, 0.45, 0.85);
      cairo_rectangle(cr, 1.5, 2.5, 13, 11);
      cairo_stroke(cr);
      cairo_rectangle(cr, 1.5, 2.5, 13, 3);
      cairo_fill(cr);
      break;
    case tiExit:  // a power switch
      cairo_set_source_rgb(cr, 0.8, 0.2, 0.2);
      // Angles grow clockwise from the right, so this leaves a gap of 1.4 radians centred at the
      // top for the switch's bar.
      cairo_arc(cr, 8, 8.5, 5.5, -M_PI / 2 + 0.7, 3 * M_PI / 2 - 0.7);
      cairo_stroke(cr);
      cairo_move_to(cr, 8, 1.5);
      cairo_line_to(cr, 8, 8);
      cairo_stroke(cr);
      break;
    case tiUpdateAddresses:  // a turning arrow
      cairo_set_source_rgb(cr, 0.15, 0.6, 0.3);
      cairo_arc(cr, 8, 8, 5.5, -M_PI / 2, M_PI * 1.2);
      cairo_stroke(cr);
      cairo_move_to(cr, 8, 0);
      cairo_line_to(cr, 8, 5);
      cairo_line_to(cr, 4.5, 2.5);
      cairo_close_path(cr);
      cairo_fill(cr);
      break;
    case tiLocalAddress:  // a screen on its stand
      cairo_set_source_rgb(cr, 0.2, 0.35, 0.6);
      cairo_rectangle(cr, 1.5, 2.5, 13, 8);
      cairo_stroke(cr);
      cairo_move_to(cr, 8, 11);
      cairo_line_to(cr, 8, 13.5);
      cairo_move_to(cr, 4.5, 14.5);
      cairo_line_to(cr, 11.5, 14.5);
      cairo_stroke(cr);
      break;
    case tiExternalAddress:  // a globe
      cairo_set_source_rgb(cr, 0.05, 0.55, 0.55);
      cairo_arc(cr, 8, 8, 6.5, 0, 2 * M_PI);
      cairo_stroke(cr);
      cairo_save(cr);
      cairo_translate(cr, 8, 8);
      cairo_scale(cr, 0.45, 1);
      cairo_arc(cr, 0, 0, 6.5, 0, 2 * M_PI);
      // The path survives the restore, but the squeezed scale does not, so the ellipse is stroked
      // with an even pen width.
      cairo_restore(cr);
      cairo_stroke(cr);
      cairo_move_to(cr, 1.5, 8);
      cairo_line_to(cr, 14.5, 8);
      cairo_stroke(cr);
      break;
    case tiAddresses:  // three linked nodes
      cairo_set_source_rgb(cr, 0.35, 0.35, 0.45);
      cairo_move_to(cr, 8, 3.5);
      cairo_line_to(cr, 3.5, 12.5);
      cairo_line_to(cr, 12.5, 12.5);
      cairo_close_path(cr);
      cairo_stroke(cr);
      for (const auto& [x, y] : {std::pair{8.0, 3.5}, std::pair{3.5, 12.5}, std::pair{12.5, 12.5}}) {
        cairo_arc(cr, x, y, 2.5, 0, 2 * M_PI);
        cairo_fill(cr);
      }
      break;
    default:
      break;
  }
}

}  // namespace

// Paints back to front: the background covers all earlier content, then come mark, texts and
// bottom bar. The caller's source colour is left changed.
void DrawSplashPicture(cairo_t* cr, int width, int height) {
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, height);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.06, 0.11, 0.2);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.09, 0.22, 0.33);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_set_source(cr, sky);
  cairo_fill(cr);
  cairo_pattern_destroy(sky);

  const double mark = 84;
  DrawMark(cr, (width - mark) / 2, 20, mark);

  cairo_set_source_rgb(cr, 1, 1, 1);
  DrawText(cr, kApplicationTitle, "Sans Bold 16", width / 2.0, 116);
  cairo_set_source_rgb(cr, 0.62, 0.78, 0.9);
  DrawText(cr, "voice conferencing", "Sans 9", width / 2.0, 144);

  cairo_set_source_rgb(cr, 0.13, 0.59, 0.95);
  cairo_rectangle(cr, 0, height - 3, width, 3);
  cairo_fill(cr);
}

GdkPixbuf* NewMarkPixbuf(int size) {
  return PaintPixbuf(size, [&](cairo_t* cr) { DrawMark(cr, 0, 0, size); });
}

// The write also reports a surface that could not be created, so that case returns false too.
bool WriteMarkPng(const std::string& path, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  DrawMark(cr, 0, 0, size);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

GdkPixbuf* NewMenuImagePixbuf(int image, int size) {
  if (image == tiNone) return nullptr;
  return PaintPixbuf(size, [&](cairo_t* cr) {
    cairo_scale(cr, size / 16.0, size / 16.0);
    DrawMenuImage(cr, image);
  });
}

}  // namespace vx
