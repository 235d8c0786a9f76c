/* xclose: find a window by exact title and ask it to close as a window manager would
 * (WM_PROTOCOLS ClientMessage carrying WM_DELETE_WINDOW), or wait for such a window.
 * Test rigs run programs under a bare Xvfb, where nothing else can send that message. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { EXIT_FOUND = 0, EXIT_NOT_FOUND = 1, EXIT_USAGE = 2, EXIT_NO_PROTOCOL = 3, EXIT_STILL_MAPPED = 4 };

static const char usage[] =
    "usage: xclose [--timeout S] [--wait-gone] TITLE\n"
    "       xclose --wait-title TITLE [--timeout S]\n"
    "Closes every window titled exactly TITLE (WM_NAME or _NET_WM_NAME) with a\n"
    "WM_DELETE_WINDOW message, waiting up to S seconds (default 0) for one to exist;\n"
    "--wait-gone then waits, within the same S, until each is unmapped or destroyed.\n"
    "Like a window manager it keeps WM_STATE (Normal while mapped, Withdrawn once\n"
    "unmapped) where none did: Wine waits two seconds for each otherwise.\n"
    "--wait-title waits up to S seconds (default 10) until such a window is mapped\n"
    "and prints its id.\n"
    "Exit: 0 done, 1 no such window in time, 2 usage or display error, 3 the window\n"
    "does not accept WM_DELETE_WINDOW, 4 still mapped at the end (--wait-gone).\n";

static Atom atom_net_wm_name, atom_utf8, atom_protocols, atom_delete, atom_wm_state;

/* Windows vanish while the tree is walked; such errors just mean "not this one". */
static int ignore_errors(Display *display, XErrorEvent *event) {
    (void)display;
    (void)event;
    return 0;
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void pause_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int property_equals(Display *display, Window window, Atom property, Atom type, const char *title) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = NULL;
    int equal = 0;
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 8 && actual != None) {
        equal = after == 0 && count == strlen(title) && memcmp(data, title, count) == 0;
    }
    if (data) XFree(data);
    return equal;
}

static int has_title(Display *display, Window window, const char *title) {
    return property_equals(display, window, atom_net_wm_name, atom_utf8, title) ||
           property_equals(display, window, XA_WM_NAME, AnyPropertyType, title);
}

/* Depth first from the root; a match's children are not searched (a frame's client, if
 * any, holds the title, so whichever carries it is the window to talk to). */
static void find(Display *display, Window window, const char *title, Window **found, int *count, int *capacity) {
    if (has_title(display, window, title)) {
        if (*count == *capacity) {
            *capacity = *capacity ? *capacity * 2 : 8;
            *found = realloc(*found, sizeof **found * (size_t)*capacity);
            if (!*found) {
                fprintf(stderr, "xclose: out of memory\n");
                exit(EXIT_USAGE);
            }
        }
        (*found)[(*count)++] = window;
        return;
    }
    Window root, parent, *children = NULL;
    unsigned int n = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) find(display, children[i], title, found, count, capacity);
    if (children) XFree(children);
}

static int find_all(Display *display, const char *title, Window **found) {
    int count = 0, capacity = 0;
    *found = NULL;
    XGrabServer(display); /* one consistent tree */
    find(display, DefaultRootWindow(display), title, found, &count, &capacity);
    XUngrabServer(display);
    XSync(display, False);
    return count;
}

static int is_viewable(Display *display, Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

static int accepts_delete(Display *display, Window window) {
    Atom *protocols = NULL;
    int n = 0, accepts = 0;
    if (XGetWMProtocols(display, window, &protocols, &n)) {
        for (int i = 0; i < n; ++i) accepts |= protocols[i] == atom_delete;
        XFree(protocols);
    }
    return accepts;
}

static void send_delete(Display *display, Window window) {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom_protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)atom_delete;
    event.xclient.data.l[1] = CurrentTime;
    /* Empty event mask: delivered to the client that created the window. */
    XSendEvent(display, window, False, NoEventMask, &event);
}

/* ICCCM 4.1.3.1: the window manager keeps WM_STATE on each top-level window, Normal
 * once mapped and Withdrawn once unmapped by its client. Wine waits for those (up to
 * 2 s each) before it unmaps or maps again, so with no window manager xclose sets them. */
static void set_wm_state(Display *display, Window window, long value) {
    long state[2] = {value, None};
    XChangeProperty(display, window, atom_wm_state, atom_wm_state, 32, PropModeReplace, (unsigned char *)state, 2);
    XFlush(display);
}

static void mark_withdrawn(Display *display, Window window) { set_wm_state(display, window, WithdrawnState); }

/* What a window manager would have set when the window was mapped. */
static void mark_normal_if_unmanaged(Display *display, Window window) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = NULL;
    long state = WithdrawnState;
    if (XGetWindowProperty(display, window, atom_wm_state, 0, 2, False, atom_wm_state, &actual, &format, &count,
                           &after, &data) == Success &&
        data && format == 32 && count >= 1) {
        state = ((long *)data)[0];
    }
    if (data) XFree(data);
    if (state == WithdrawnState && is_viewable(display, window)) set_wm_state(display, window, NormalState);
}

/* Waits until every window in the list is unmapped or destroyed; false on timeout. */
static int wait_unmapped(Display *display, Window *windows, int count, double deadline) {
    int left = 0;
    for (int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, windows[i], &attributes)) {
            windows[i] = None; /* already destroyed */
        } else if (attributes.map_state == IsUnmapped) {
            mark_withdrawn(display, windows[i]);
            windows[i] = None;
        } else {
            ++left;
        }
    }
    while (left > 0) {
        while (left > 0 && XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            Window gone = None;
            if (event.type == UnmapNotify && !event.xunmap.send_event) {
                gone = event.xunmap.window;
                mark_withdrawn(display, gone);
            } else if (event.type == DestroyNotify) {
                gone = event.xdestroywindow.window;
            }
            for (int i = 0; gone != None && i < count; ++i) {
                if (windows[i] == gone) {
                    windows[i] = None;
                    --left;
                }
            }
        }
        if (left == 0) break;
        double remaining = deadline - now_seconds();
        if (remaining <= 0) return 0;
        struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, (int)(remaining * 1000) + 1);
    }
    return 1;
}

static int parse_seconds(const char *text, double *seconds) {
    char *end = NULL;
    errno = 0;
    *seconds = strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && *seconds >= 0;
}

int main(int argc, char **argv) {
    const char *title = NULL;
    int wait_mode = 0, wait_gone = 0, timeout_given = 0;
    double timeout = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return EXIT_FOUND;
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            if (!parse_seconds(argv[++i], &timeout)) {
                fprintf(stderr, "xclose: bad --timeout \"%s\"\n", argv[i]);
                return EXIT_USAGE;
            }
            timeout_given = 1;
        } else if (strcmp(argv[i], "--wait-title") == 0 && i + 1 < argc && !title) {
            wait_mode = 1;
            title = argv[++i];
        } else if (strcmp(argv[i], "--wait-gone") == 0) {
            wait_gone = 1;
        } else if (strcmp(argv[i], "--") == 0 && i + 2 == argc && !title) {
            title = argv[++i];
        } else if (argv[i][0] != '-' && !title) {
            title = argv[i];
        } else {
            fprintf(stderr, "xclose: unexpected argument \"%s\"\n%s", argv[i], usage);
            return EXIT_USAGE;
        }
    }
    if (!title || (wait_mode && wait_gone)) {
        fputs(usage, stderr);
        return EXIT_USAGE;
    }
    if (wait_mode && !timeout_given) timeout = 10;

    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "xclose: cannot open display \"%s\"\n", XDisplayName(NULL));
        return EXIT_USAGE;
    }
    XSetErrorHandler(ignore_errors);
    atom_net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    atom_utf8 = XInternAtom(display, "UTF8_STRING", False);
    atom_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    atom_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);
    atom_wm_state = XInternAtom(display, "WM_STATE", False);

    double deadline = now_seconds() + timeout;
    Window *found = NULL;
    int count = 0, status = EXIT_NOT_FOUND;
    for (;;) {
        count = find_all(display, title, &found);
        if (wait_mode) {
            for (int i = 0; i < count; ++i) {
                if (is_viewable(display, found[i])) {
                    printf("%lu\n", (unsigned long)found[i]);
                    status = EXIT_FOUND;
                    break;
                }
            }
        } else if (count > 0) {
            status = EXIT_FOUND;
        }
        if (status == EXIT_FOUND || now_seconds() >= deadline) break;
        free(found);
        found = NULL;
        pause_ms(50);
    }

    if (!wait_mode && status == EXIT_FOUND) {
        int sent = 0;
        for (int i = 0; i < count; ++i) {
            if (!accepts_delete(display, found[i])) continue;
            /* Selected before the message, so no unmapping can slip by unseen. */
            if (wait_gone) XSelectInput(display, found[i], StructureNotifyMask);
            mark_normal_if_unmanaged(display, found[i]);
            send_delete(display, found[i]);
            found[sent++] = found[i];
        }
        XSync(display, False);
        if (sent == 0) {
            fprintf(stderr, "xclose: no window titled \"%s\" accepts WM_DELETE_WINDOW\n", title);
            status = EXIT_NO_PROTOCOL;
        } else if (wait_gone && !wait_unmapped(display, found, sent, deadline)) {
            fprintf(stderr, "xclose: window titled \"%s\" still mapped\n", title);
            status = EXIT_STILL_MAPPED;
        }
    } else if (status == EXIT_NOT_FOUND) {
        fprintf(stderr, "xclose: no %swindow titled \"%s\"\n", wait_mode ? "mapped " : "", title);
    }
    free(found);
    XCloseDisplay(display);
    return status;
}
