// The X11 desktop (ZARN_SIM_DISPLAY=x11) is the only user of libX11 and the X extension
// libraries, and only a process that opens it calls them. Its calls land here instead, and each
// library is opened on its first call, so every other process starts without them. Without
// libX11 the display cannot be opened (XOpenDisplay gives null); without an extension library
// each call fails the way the real one does when the server lacks the extension (False, a zero
// status or id, no object), and the desktop reports that.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "LazyLibrary.h"

namespace {

// Debian's (bookworm's) majors.
ZARN_LAZY_LIBRARY(X11, "libX11.so.6")
ZARN_LAZY_LIBRARY(Xext, "libXext.so.6")
ZARN_LAZY_LIBRARY(Xfixes, "libXfixes.so.3")
ZARN_LAZY_LIBRARY(Xrandr, "libXrandr.so.2")
ZARN_LAZY_LIBRARY(Xdamage, "libXdamage.so.1")
ZARN_LAZY_LIBRARY(Xtst, "libXtst.so.6")

}  // namespace

// The second argument is the result a caller gets when the library cannot be opened, so it has to
// be the value that means failure for that one function. Zero, False or None does for most, but
// XGetWindowProperty returns Success, which is 0, when it works: a zero there would send the
// caller on to read outputs nobody filled in, hence BadRequest. The parameter list has to match
// the included X header's declaration, and the last list passes the same names on in the same
// order; two swapped int pointers, such as eventBase and errorBase, would still compile.
ZARN_LAZY_FORWARD(X11, 0, Status, XInitThreads, (), ())
ZARN_LAZY_FORWARD(X11, 0, XErrorHandler, XSetErrorHandler, (XErrorHandler handler), (handler))
ZARN_LAZY_FORWARD(X11, 0, XIOErrorHandler, XSetIOErrorHandler, (XIOErrorHandler handler),
                  (handler))
ZARN_LAZY_FORWARD(X11, 0, void, XSetIOErrorExitHandler,
                  (Display * dpy, XIOErrorExitHandler handler, void* data), (dpy, handler, data))
ZARN_LAZY_FORWARD(X11, 0, Display*, XOpenDisplay, (const char* name), (name))
ZARN_LAZY_FORWARD(X11, 0, int, XCloseDisplay, (Display * dpy), (dpy))
ZARN_LAZY_FORWARD(X11, 0, long, XMaxRequestSize, (Display * dpy), (dpy))
ZARN_LAZY_FORWARD(X11, 0, int, XFlush, (Display * dpy), (dpy))
ZARN_LAZY_FORWARD(X11, 0, int, XSync, (Display * dpy, Bool discard), (dpy, discard))
ZARN_LAZY_FORWARD(X11, 0, int, XPending, (Display * dpy), (dpy))
ZARN_LAZY_FORWARD(X11, 0, int, XNextEvent, (Display * dpy, XEvent* event), (dpy, event))
ZARN_LAZY_FORWARD(X11, False, Bool, XCheckTypedWindowEvent,
                  (Display * dpy, Window window, int type, XEvent* event),
                  (dpy, window, type, event))
ZARN_LAZY_FORWARD(X11, 0, Status, XSendEvent,
                  (Display * dpy, Window window, Bool propagate, long mask, XEvent* event),
                  (dpy, window, propagate, mask, event))
ZARN_LAZY_FORWARD(X11, 0, int, XSelectInput, (Display * dpy, Window window, long mask),
                  (dpy, window, mask))
ZARN_LAZY_FORWARD(X11, 0, int, XFree, (void* data), (data))
ZARN_LAZY_FORWARD(X11, 0, Atom, XInternAtom, (Display * dpy, const char* name, Bool onlyIfExists),
                  (dpy, name, onlyIfExists))
ZARN_LAZY_FORWARD(X11, 0, Window, XCreateSimpleWindow,
                  (Display * dpy, Window parent, int x, int y, unsigned int width,
                   unsigned int height, unsigned int borderWidth, unsigned long border,
                   unsigned long background),
                  (dpy, parent, x, y, width, height, borderWidth, border, background))
ZARN_LAZY_FORWARD(X11, 0, XImage*, XGetImage,
                  (Display * dpy, Drawable d, int x, int y, unsigned int width,
                   unsigned int height, unsigned long mask, int format),
                  (dpy, d, x, y, width, height, mask, format))
ZARN_LAZY_FORWARD(X11, False, Bool, XQueryPointer,
                  (Display * dpy, Window window, Window* root, Window* child, int* rootX,
                   int* rootY, int* winX, int* winY, unsigned int* mask),
                  (dpy, window, root, child, rootX, rootY, winX, winY, mask))
ZARN_LAZY_FORWARD(X11, 0, int, XDisplayKeycodes, (Display * dpy, int* minimum, int* maximum),
                  (dpy, minimum, maximum))
ZARN_LAZY_FORWARD(X11, 0, KeySym*, XGetKeyboardMapping,
                  (Display * dpy, KeyCode first, int count, int* perKeycode),
                  (dpy, first, count, perKeycode))
ZARN_LAZY_FORWARD(X11, 0, int, XChangeKeyboardMapping,
                  (Display * dpy, int first, int perKeycode, KeySym* keysyms, int count),
                  (dpy, first, perKeycode, keysyms, count))
ZARN_LAZY_FORWARD(X11, 0, int, XChangeProperty,
                  (Display * dpy, Window window, Atom property, Atom type, int format, int mode,
                   const unsigned char* data, int count),
                  (dpy, window, property, type, format, mode, data, count))
ZARN_LAZY_FORWARD(X11, 0, int, XDeleteProperty, (Display * dpy, Window window, Atom property),
                  (dpy, window, property))
ZARN_LAZY_FORWARD(X11, BadRequest, int, XGetWindowProperty,
                  (Display * dpy, Window window, Atom property, long offset, long length,
                   Bool remove, Atom type, Atom* actualType, int* actualFormat,
                   unsigned long* count, unsigned long* bytesAfter, unsigned char** data),
                  (dpy, window, property, offset, length, remove, type, actualType, actualFormat,
                   count, bytesAfter, data))
ZARN_LAZY_FORWARD(X11, None, Window, XGetSelectionOwner, (Display * dpy, Atom selection),
                  (dpy, selection))
ZARN_LAZY_FORWARD(X11, 0, int, XSetSelectionOwner,
                  (Display * dpy, Atom selection, Window owner, Time time),
                  (dpy, selection, owner, time))
ZARN_LAZY_FORWARD(X11, 0, int, XConvertSelection,
                  (Display * dpy, Atom selection, Atom target, Atom property, Window requestor,
                   Time time),
                  (dpy, selection, target, property, requestor, time))

ZARN_LAZY_FORWARD(Xext, False, Bool, XShmQueryExtension, (Display * dpy), (dpy))
ZARN_LAZY_FORWARD(Xext, False, Bool, XShmAttach, (Display * dpy, XShmSegmentInfo* info),
                  (dpy, info))
ZARN_LAZY_FORWARD(Xext, False, Bool, XShmDetach, (Display * dpy, XShmSegmentInfo* info),
                  (dpy, info))
ZARN_LAZY_FORWARD(Xext, 0, XImage*, XShmCreateImage,
                  (Display * dpy, Visual* visual, unsigned int depth, int format, char* data,
                   XShmSegmentInfo* info, unsigned int width, unsigned int height),
                  (dpy, visual, depth, format, data, info, width, height))
ZARN_LAZY_FORWARD(Xext, False, Bool, XShmGetImage,
                  (Display * dpy, Drawable d, XImage* image, int x, int y, unsigned long mask),
                  (dpy, d, image, x, y, mask))

ZARN_LAZY_FORWARD(Xfixes, False, Bool, XFixesQueryExtension,
                  (Display * dpy, int* eventBase, int* errorBase), (dpy, eventBase, errorBase))
ZARN_LAZY_FORWARD(Xfixes, 0, Status, XFixesQueryVersion, (Display * dpy, int* major, int* minor),
                  (dpy, major, minor))
ZARN_LAZY_FORWARD(Xfixes, 0, void, XFixesSelectCursorInput,
                  (Display * dpy, Window win, unsigned long mask), (dpy, win, mask))
ZARN_LAZY_FORWARD(Xfixes, 0, void, XFixesSelectSelectionInput,
                  (Display * dpy, Window win, Atom selection, unsigned long mask),
                  (dpy, win, selection, mask))
ZARN_LAZY_FORWARD(Xfixes, 0, XFixesCursorImage*, XFixesGetCursorImage, (Display * dpy), (dpy))

ZARN_LAZY_FORWARD(Xrandr, False, Bool, XRRQueryExtension,
                  (Display * dpy, int* eventBase, int* errorBase), (dpy, eventBase, errorBase))
ZARN_LAZY_FORWARD(Xrandr, 0, Status, XRRQueryVersion, (Display * dpy, int* major, int* minor),
                  (dpy, major, minor))
ZARN_LAZY_FORWARD(Xrandr, 0, void, XRRSelectInput, (Display * dpy, Window window, int mask),
                  (dpy, window, mask))
ZARN_LAZY_FORWARD(Xrandr, 0, int, XRRUpdateConfiguration, (XEvent * event), (event))
ZARN_LAZY_FORWARD(Xrandr, 0, XRRScreenResources*, XRRGetScreenResourcesCurrent,
                  (Display * dpy, Window window), (dpy, window))
ZARN_LAZY_FORWARD(Xrandr, 0, void, XRRFreeScreenResources, (XRRScreenResources * resources),
                  (resources))
ZARN_LAZY_FORWARD(Xrandr, 0, XRROutputInfo*, XRRGetOutputInfo,
                  (Display * dpy, XRRScreenResources* resources, RROutput output),
                  (dpy, resources, output))
ZARN_LAZY_FORWARD(Xrandr, 0, void, XRRFreeOutputInfo, (XRROutputInfo * info), (info))
ZARN_LAZY_FORWARD(Xrandr, 0, XRRCrtcInfo*, XRRGetCrtcInfo,
                  (Display * dpy, XRRScreenResources* resources, RRCrtc crtc),
                  (dpy, resources, crtc))
ZARN_LAZY_FORWARD(Xrandr, 0, void, XRRFreeCrtcInfo, (XRRCrtcInfo * info), (info))
ZARN_LAZY_FORWARD(Xrandr, 0, RROutput, XRRGetOutputPrimary, (Display * dpy, Window window),
                  (dpy, window))
ZARN_LAZY_FORWARD(Xrandr, 0, XRRMonitorInfo*, XRRGetMonitors,
                  (Display * dpy, Window window, Bool active, int* count),
                  (dpy, window, active, count))
ZARN_LAZY_FORWARD(Xrandr, 0, void, XRRFreeMonitors, (XRRMonitorInfo * monitors), (monitors))

ZARN_LAZY_FORWARD(Xdamage, False, Bool, XDamageQueryExtension,
                  (Display * dpy, int* eventBase, int* errorBase), (dpy, eventBase, errorBase))
ZARN_LAZY_FORWARD(Xdamage, 0, Status, XDamageQueryVersion, (Display * dpy, int* major, int* minor),
                  (dpy, major, minor))
ZARN_LAZY_FORWARD(Xdamage, 0, Damage, XDamageCreate, (Display * dpy, Drawable drawable, int level),
                  (dpy, drawable, level))

ZARN_LAZY_FORWARD(Xtst, False, Bool, XTestQueryExtension,
                  (Display * dpy, int* eventBase, int* errorBase, int* major, int* minor),
                  (dpy, eventBase, errorBase, major, minor))
ZARN_LAZY_FORWARD(Xtst, 0, int, XTestFakeKeyEvent,
                  (Display * dpy, unsigned int keycode, Bool press, unsigned long delay),
                  (dpy, keycode, press, delay))
ZARN_LAZY_FORWARD(Xtst, 0, int, XTestFakeButtonEvent,
                  (Display * dpy, unsigned int button, Bool press, unsigned long delay),
                  (dpy, button, press, delay))
ZARN_LAZY_FORWARD(Xtst, 0, int, XTestFakeMotionEvent,
                  (Display * dpy, int screen, int x, int y, unsigned long delay),
                  (dpy, screen, x, y, delay))
