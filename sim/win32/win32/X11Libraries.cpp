// The X11 desktop (ZARN_SIM_DISPLAY=x11) is the only user of the X extension libraries, and
// only a process that opens it calls them; Qt needs none of them. Its calls land here instead,
// and each library is opened on its first call, so every other process starts without them.
// Without a library each call fails the way the real one does when the server lacks the
// extension (False, a zero status or id, no object), and the desktop reports that.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "LazyLibrary.h"

namespace {

// Debian's (bookworm's) majors.
ZARN_LAZY_LIBRARY(Xext, "libXext.so.6")
ZARN_LAZY_LIBRARY(Xfixes, "libXfixes.so.3")
ZARN_LAZY_LIBRARY(Xrandr, "libXrandr.so.2")
ZARN_LAZY_LIBRARY(Xdamage, "libXdamage.so.1")
ZARN_LAZY_LIBRARY(Xtst, "libXtst.so.6")

}  // namespace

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
