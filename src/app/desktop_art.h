// The desktop shell's pictures, drawn with cairo when they are needed: the
// splash picture, the server's mark (tray and window icon) and the small
// images of the tray menu. Nothing is read from files, so the shell needs
// no artwork installed beside the executable.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cairo.h>

#include <string>

namespace vx {

// Fills `width` x `height` with the splash picture (the version label is a
// widget of its own, drawn over the lower right corner).
void DrawSplashPicture(cairo_t* cr, int width, int height);

// The server's mark at `size` x `size` pixels; the caller owns the pixbuf.
GdkPixbuf* NewMarkPixbuf(int size);

// Writes the mark as a PNG file of `size` x `size` pixels; false on failure.
bool WriteMarkPng(const std::string& path, int size);

// The tray menu image at position `image` of the image list (TTrayImage),
// `size` pixels square; null for tiNone. The caller owns the pixbuf.
GdkPixbuf* NewMenuImagePixbuf(int image, int size);

}  // namespace vx
