/*
 * Wraps one Xlib display connection and answers questions about what is on the screen. A search
 * starts at the root window, descends through the window tree and picks windows by owning process
 * and title; the id it returns can then be passed on to request a close. The connection is opened
 * in the constructor and shared by all methods, so check ok() first: searching and pixel reading
 * give empty results without a display, while closing requires one.
 */
#pragma once
// Small X11 helpers for the end-to-end tests: find a process's top-level windows by title,
// ask one to close the way a window manager does (WM_DELETE_WINDOW), and read a pixel of
// the screen (a one-pixel screenshot of the root window).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace corv::test {

// Owns the connection, hence no copying: a second owner would close the same display again.
class X11 {
 public:
  X11() : d_(XOpenDisplay(nullptr)) {}
  ~X11() {
    if (d_) XCloseDisplay(d_);
  }
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;
  bool ok() const { return d_ != nullptr; }

  struct Found {
    Window id;
    std::string title;
    int x, y;
    unsigned width, height;
  };

  // Mapped windows of process pid whose title is exactly title.
  std::vector<Found> windows(pid_t pid, const std::string& title) {
    std::vector<Found> out;
    if (!d_) return out;
    // Flushes pending requests and waits until the server has handled them before the tree is
    // read.
    XSync(d_, False);
    walk(DefaultRootWindow(d_), pid, title, out);
    return out;
  }

  // Precondition: ok() is true, since d_ is used here without a check. This is a request the
  // client may answer in its own time, so the window can still exist on return.
  void close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib take the payload from data.l, whose elements are long even where long
    // has 64 bits.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    // XSendEvent merely queues the event; without the flush it could sit in the output buffer.
    XFlush(d_);
  }

  struct Pixel {
    unsigned r, g, b;
  };
  std::optional<Pixel> pixel(int x, int y) {
    if (!d_) return std::nullopt;
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    unsigned long p = XGetPixel(img, 0, 0);
    // Masks out one channel and moves it down to bit 0. With a red mask of 0xff0000 the shift is
    // 16, so pixel 0x336699 gives r = 0x33.
    Pixel px{static_cast<unsigned>((p & img->red_mask) >> shift(img->red_mask)),
             static_cast<unsigned>((p & img->green_mask) >> shift(img->green_mask)),
             static_cast<unsigned>((p & img->blue_mask) >> shift(img->blue_mask))};
    XDestroyImage(img);
    return px;
  }

 private:
  // Counts the zero bits below the mask's lowest set bit; a zero mask gives 0 instead of looping
  // forever.
  static int shift(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++s;
    }
    return s;
  }

  std::optional<long> window_pid(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // True means the atom is looked up but not created; None then tells that no client has ever
    // named this property.
    Atom prop = XInternAtom(d_, "_NET_WM_PID", True);
    if (prop == None) return std::nullopt;
    if (XGetWindowProperty(d_, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) != Success ||
        !data || n == 0) {
      if (data) XFree(data);
      return std::nullopt;
    }
    // Xlib hands format 32 items back as an array of long, not of 32-bit integers, hence the cast.
    long pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
    return pid;
  }

  // Prefers the UTF-8 title and falls back to the older WM_NAME when that property yields no data.
  // The length 1024 counts 32-bit units, so up to 4096 bytes are read.
  std::string window_title(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Atom net = XInternAtom(d_, "_NET_WM_NAME", True);
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", True);
    if (net != None &&
        XGetWindowProperty(d_, w, net, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      std::string t(reinterpret_cast<char*>(data), n);
      XFree(data);
      return t;
    }
    char* name = nullptr;
    if (XFetchName(d_, w, &name) && name) {
      std::string t = name;
      XFree(name);
      return t;
    }
    return {};
  }

  // Depth-first search below w; w itself is not tested. It has to recurse because window managers
  // usually reparent a client's window into a frame, which puts it deeper than the root's direct
  // children.
  void walk(Window w, pid_t pid, const std::string& title, std::vector<Found>& out) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      Window c = children[i];
      XWindowAttributes a;
      if (XGetWindowAttributes(d_, c, &a) && a.map_state == IsViewable) {
        auto p = window_pid(c);
        if (p && *p == pid && window_title(c) == title) {
          int x = 0, y = 0;
          Window child;
          // The position in the attributes is relative to the parent, so the window's own corner
          // (0, 0) is translated to root coordinates.
          XTranslateCoordinates(d_, c, root, 0, 0, &x, &y, &child);
          out.push_back({c, title, x, y, static_cast<unsigned>(a.width),
                         static_cast<unsigned>(a.height)});
        }
      }
      walk(c, pid, title, out);
    }
    if (children) XFree(children);
  }

  Display* d_;
};

}  // namespace corv::test
