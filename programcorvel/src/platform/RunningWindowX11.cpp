// Finding and raising the window of a tool already running, on the X display of this start.
#include "platform/InstanceGuard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace Platform {
namespace {

// Windows vanish while the tree is walked; such errors just mean "not this one".
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

struct WindowSearch {
    Display* Connection;
    Atom WmPid, WmName, Utf8;
    long Pid;
    const std::string* Title;
    Window ByPid = 0;
    Window ByTitle = 0;
};

// Reads a window property into *data, which the caller frees with XFree; false, with nothing to
// free, when the window lacks it or it has another type or format.
bool FetchProperty(Display* display, Window window, Atom property, Atom type, int format, unsigned char** data,
                unsigned long& items) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long after = 0;
    *data = nullptr;
    int status = XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &actualFormat,
                                    &items, &after, data);
    if (status == Success && actualType == type && actualFormat == format && *data) return true;
    if (*data) XFree(*data);
    *data = nullptr;
    return false;
}

bool HasTitle(WindowSearch& search, Window window) {
    unsigned char* data = nullptr;
    unsigned long items = 0;
    if (FetchProperty(search.Connection, window, search.WmName, search.Utf8, 8, &data, items)) {
        bool same = std::string(reinterpret_cast<char*>(data), items) == *search.Title;
        XFree(data);
        return same;
    }
    char* name = nullptr;
    if (!XFetchName(search.Connection, window, &name) || !name) return false;
    bool same = *search.Title == name;
    XFree(name);
    return same;
}

long PidOf(WindowSearch& search, Window window) {
    unsigned char* data = nullptr;
    unsigned long items = 0;
    if (!FetchProperty(search.Connection, window, search.WmPid, XA_CARDINAL, 32, &data, items)) return 0;
    long pid = items > 0 ? reinterpret_cast<long*>(data)[0] : 0;
    XFree(data);
    return pid;
}

// Client windows sit directly below the root, or one or two levels down in a window
// manager's frames.
void Search(WindowSearch& search, Window window, int depth) {
    if (search.ByPid) return;
    if (depth > 0 && HasTitle(search, window)) {
        if (search.Pid > 0 && PidOf(search, window) == search.Pid) {
            search.ByPid = window;
            return;
        }
        if (!search.ByTitle) search.ByTitle = window;
    }
    if (depth == 3) return;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(search.Connection, window, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count && !search.ByPid; ++i) Search(search, children[i], depth + 1);
    if (children) XFree(children);
}

bool HasWindowManager(Display* display, Window root) {
    unsigned char* data = nullptr;
    unsigned long items = 0;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    if (!FetchProperty(display, root, check, XA_WINDOW, 32, &data, items)) return false;
    XFree(data);
    return items > 0;
}

}  // namespace

bool ShowRunningWindow(long pid, const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    auto previous = XSetErrorHandler(IgnoreErrors);
    Window root = DefaultRootWindow(display);
    WindowSearch search{display,
                        XInternAtom(display, "_NET_WM_PID", False),
                        XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False),
                        pid,
                        &title};
    Search(search, root, 0);
    // A window of the holder by its process id; by title alone only when the id is unknown,
    // so another user's tool on the same display is left alone.
    Window found = search.ByPid ? search.ByPid : pid <= 0 ? search.ByTitle : 0;
    if (found && HasWindowManager(display, root)) {
        // The window manager raises, focuses and un-minimises the window it is asked to activate.
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = found;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;  // from an application
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else if (found) {
        // Without a window manager stacking is up to the clients. Only raised, never mapped:
        // a window still starting shows itself once its first frame is drawn.
        XRaiseWindow(display, found);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return found != 0;
}

}  // namespace Platform
