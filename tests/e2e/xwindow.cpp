// kavro-xwindow: what an end-to-end test needs of the X display.
//
//   kavro-xwindow find TITLE   one line "ID X Y WIDTH HEIGHT" per viewable
//                              window with exactly that title
//   kavro-xwindow list         one line "ID X Y WIDTH HEIGHT KIND TITLE" per
//                              viewable window; KIND is popup (a menu: override-
//                              redirect), dialog (transient for another window)
//                              or window
//   kavro-xwindow close ID     asks the window to close, as a window manager's
//                              close button does (WM_DELETE_WINDOW)
//   kavro-xwindow wm           "yes" when a window manager runs (full-screen
//                              and maximised states need one), else "no"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string title_of(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

const char* kind_of(Display* d, Window w, const XWindowAttributes& a) {
  if (a.override_redirect) return "popup";
  Window owner = None;
  if (XGetTransientForHint(d, w, &owner) && owner != None) return "dialog";
  return "window";
}

// Every viewable window under `w` with the given title (any title when null).
void find(Display* d, Window w, const char* title, bool with_kind) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    auto name = title_of(d, children[i]);
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
        (!title || name == title)) {
      int x = 0, y = 0;
      Window ignored;
      XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &ignored);
      if (with_kind)
        std::printf("%lu %d %d %d %d %s %s\n", children[i], x, y, a.width, a.height,
                    kind_of(d, children[i], a), name.c_str());
      else
        std::printf("%lu %d %d %d %d\n", children[i], x, y, a.width, a.height);
    }
    find(d, children[i], title, with_kind);
  }
  if (children) XFree(children);
}

}  // namespace

int main(int argc, char** argv) {
  bool wm = argc == 2 && std::strcmp(argv[1], "wm") == 0;
  bool list = argc == 2 && std::strcmp(argv[1], "list") == 0;
  if (!wm && !list &&
      (argc != 3 || (std::strcmp(argv[1], "find") != 0 && std::strcmp(argv[1], "close") != 0))) {
    std::fprintf(stderr, "usage: kavro-xwindow find TITLE | list | close ID | wm\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "kavro-xwindow: cannot open the display\n");
    return 1;
  }
  if (wm) {
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    bool running = check != None &&
                   XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                      &format, &count, &after, &data) == Success &&
                   count == 1;
    if (data) XFree(data);
    std::puts(running ? "yes" : "no");
  } else if (list) {
    find(d, DefaultRootWindow(d), nullptr, true);
  } else if (std::strcmp(argv[1], "find") == 0) {
    find(d, DefaultRootWindow(d), argv[2], false);
  } else {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = std::strtoul(argv[2], nullptr, 10);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XFlush(d);
  }
  XCloseDisplay(d);
  return 0;
}
