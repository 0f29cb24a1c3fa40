#include "x_display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <set>
#include <thread>

namespace brevanto::testing {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// The default handler ends the process on any error, such as a window that
// went away between two calls; the tests look at results instead.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Presses one key with its modifiers held, through XTest, as a keyboard
// would: the server delivers it to the focused window like a real key.
void press(Display* d, KeySym sym, std::vector<KeySym> modifiers) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return;
  // Upper case and the shifted signs need Shift on this keyboard.
  if (XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym)
    modifiers.push_back(XK_Shift_L);
  for (KeySym m : modifiers) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m)
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *m), False, CurrentTime);
  XSync(d, False);
  // Each key its own moment, as typing has them: the page handles keys in turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

}  // namespace

std::size_t Screenshot::distinct_colors() const { return std::set<std::uint32_t>(pixels.begin(), pixels.end()).size(); }

std::unique_ptr<XClient> XClient::open(const std::string& display) {
  XSetErrorHandler(ignore_x_errors);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return nullptr;
  return std::unique_ptr<XClient>(new XClient(d));
}

XClient::~XClient() { XCloseDisplay(dpy(display_)); }

std::optional<XClient::WindowId> XClient::find_window(std::string_view title) {
  Display* d = dpy(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return std::nullopt;
  std::optional<WindowId> found;
  // The newest window is last in stacking order; a rebuilt window replaces the old one.
  for (unsigned int i = count; i-- > 0 && !found;) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.width < 200) continue;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

bool XClient::is_viewable(WindowId window) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(dpy(display_), window, &attrs) && attrs.map_state == IsViewable;
}

std::optional<std::pair<int, int>> XClient::size(WindowId window) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy(display_), window, &attrs)) return std::nullopt;
  return std::pair{attrs.width, attrs.height};
}

std::optional<Screenshot> XClient::screenshot(WindowId window) {
  Display* d = dpy(display_);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(d, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Screenshot shot{attrs.width, attrs.height, {}};
  shot.pixels.reserve(static_cast<std::size_t>(attrs.width) * attrs.height);
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) shot.pixels.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
  }
  XDestroyImage(image);
  return shot;
}

bool XClient::request_close(WindowId window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
  XFlush(d);
  return sent;
}

bool XClient::focus(WindowId window) {
  Display* d = dpy(display_);
  XRaiseWindow(d, window);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(d, &focused, &revert);
  return focused == window;
}

void XClient::keys(std::initializer_list<std::string_view> chords) {
  Display* d = dpy(display_);
  for (std::string_view chord : chords) {
    std::vector<KeySym> modifiers;
    for (auto plus = chord.find('+'); plus != std::string_view::npos && plus + 1 < chord.size();
         plus = chord.find('+')) {
      const std::string_view m = chord.substr(0, plus);
      modifiers.push_back(m == "ctrl" ? XK_Control_L : m == "alt" ? XK_Alt_L : XK_Shift_L);
      chord.remove_prefix(plus + 1);
    }
    press(d, XStringToKeysym(std::string(chord).c_str()), std::move(modifiers));
  }
}

void XClient::type(std::string_view text) {
  // Printable ASCII keysyms are the characters' own codes.
  for (unsigned char c : text) press(dpy(display_), c, {});
}

bool XClient::act_as_tray_host() {
  Display* d = dpy(display_);
  tray_owner_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  const Atom selection = XInternAtom(d, name.c_str(), False);
  XSetSelectionOwner(d, selection, tray_owner_, CurrentTime);
  XSync(d, False);
  return XGetSelectionOwner(d, selection) == tray_owner_;
}

void XClient::listen_for_minimize_requests() {
  // Minimising asks the window manager through the root window; a client
  // listening there sees the request even where no window manager runs.
  Display* d = dpy(display_);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
}

bool XClient::saw_minimize_request(WindowId window, std::chrono::milliseconds timeout) {
  Display* d = dpy(display_);
  const Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ClientMessage && event.xclient.message_type == change_state && event.xclient.window == window &&
          event.xclient.data.l[0] == IconicState) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace brevanto::testing
