/* xwatch: what a window manager and a compositor see of a window, for test rigs under a bare
 * Xvfb. "ping" sends _NET_WM_PING as a window manager does to tell a live window from a hung
 * one and times each answer; "frames" counts the frames the window presents, through the
 * X Damage extension (each presented frame damages the window); "button" waits for a
 * Dear ImGui button's blue to show at a point of the screen, as a person waits to see it. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { EXIT_OK = 0, EXIT_UNANSWERED = 1, EXIT_USAGE = 2 };

static const char usage[] =
    "usage: xwatch ping WINDOW SECONDS [INTERVAL_MS]\n"
    "       xwatch frames WINDOW SECONDS\n"
    "       xwatch button X Y SECONDS\n"
    "ping: for SECONDS, sends the window a _NET_WM_PING every INTERVAL_MS (default 100), one\n"
    "at a time, and prints \"pings N answered A worst_ms W\": W is the longest wait for an\n"
    "answer. A ping unanswered after 5 s ends the watch; exit 1 then.\n"
    "frames: prints \"frames N per_second F\", the window's presented frames over SECONDS;\n"
    "damage reported less than 4 ms after the last counted belongs to the same frame.\n"
    "button: reads the screen's pixel at X,Y every 2 ms until it shows a button's blue (blue\n"
    "above red by more than 40) and prints \"seen_at_ms T reads N\", T the wall-clock time in ms\n"
    "since 1970 of the first read that showed it, N that read's number (1: it was there from the\n"
    "start); exit 1 when it did not show within SECONDS.\n"
    "WINDOW is an X window id (decimal or 0x hex), e.g. from xclose --wait-title.\n";

static double wall_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Waits until an event is queued or the deadline passes; false at the deadline. */
static int wait_event(Display *display, double deadline) {
    while (!XPending(display)) {
        double left = deadline - now_ms();
        if (left <= 0) return 0;
        struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, (int)left + 1);
    }
    return 1;
}

static int ping(Display *display, Window window, double seconds, double interval) {
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom net_wm_ping = XInternAtom(display, "_NET_WM_PING", False);
    Window root = DefaultRootWindow(display);
    /* The answer is sent to the root window with the substructure masks. */
    XSelectInput(display, root, SubstructureNotifyMask);
    int pings = 0, answered = 0;
    double worst = 0, end = now_ms() + seconds * 1e3;
    const double answer_limit = 5000; /* a window that takes longer counts as hung */
    while (now_ms() < end) {
        XEvent event;
        memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long)net_wm_ping;
        event.xclient.data.l[1] = ++pings; /* stands in for the timestamp, to match the answer */
        event.xclient.data.l[2] = (long)window;
        double sent = now_ms();
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        int got = 0;
        while (!got && wait_event(display, sent + answer_limit)) {
            XEvent reply;
            XNextEvent(display, &reply);
            got = reply.type == ClientMessage && reply.xclient.window == root &&
                  reply.xclient.message_type == protocols && (Atom)reply.xclient.data.l[0] == net_wm_ping &&
                  reply.xclient.data.l[1] == pings;
        }
        double waited = now_ms() - sent;
        if (waited > worst) worst = waited;
        if (!got) break;
        ++answered;
        double next = sent + interval;
        while (now_ms() < next && now_ms() < end) {
            struct timespec pause = {0, 2 * 1000000L};
            nanosleep(&pause, NULL);
        }
    }
    printf("pings %d answered %d worst_ms %.1f\n", pings, answered, worst);
    return answered == pings ? EXIT_OK : EXIT_UNANSWERED;
}

static int frames(Display *display, Window window, double seconds) {
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        fprintf(stderr, "xwatch: the X server has no Damage extension\n");
        return EXIT_USAGE;
    }
    Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    XSync(display, False);
    int count = 0;
    double last = -1e9, end = now_ms() + seconds * 1e3;
    while (wait_event(display, end)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != event_base + XDamageNotify) continue;
        /* Taken away at once, so the next drawing reports afresh. */
        XDamageSubtract(display, damage, None, None);
        double at = now_ms();
        if (at - last >= 4) {
            ++count;
            last = at;
        }
    }
    XDamageDestroy(display, damage);
    printf("frames %d per_second %.1f\n", count, count / seconds);
    return EXIT_OK;
}

static int button(Display *display, int x, int y, double seconds) {
    Window root = DefaultRootWindow(display);
    Colormap colours = DefaultColormap(display, DefaultScreen(display));
    double end = now_ms() + seconds * 1e3;
    for (int reads = 1; now_ms() < end; ++reads) {
        double at = wall_ms();
        XImage *image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image) {
            XColor colour;
            colour.pixel = XGetPixel(image, 0, 0);
            XDestroyImage(image);
            XQueryColor(display, colours, &colour);
            if ((colour.blue >> 8) > (colour.red >> 8) + 40) {
                printf("seen_at_ms %.0f reads %d\n", at, reads);
                return EXIT_OK;
            }
        }
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, NULL);
    }
    return EXIT_UNANSWERED;
}

static Display *open_display(void) {
    Display *display = XOpenDisplay(NULL);
    if (!display) fprintf(stderr, "xwatch: cannot open display \"%s\"\n", XDisplayName(NULL));
    return display;
}

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "button") == 0) {
        double seconds = strtod(argv[4], NULL);
        if (seconds <= 0) {
            fputs(usage, stderr);
            return EXIT_USAGE;
        }
        Display *display = open_display();
        if (!display) return EXIT_USAGE;
        int status = button(display, atoi(argv[2]), atoi(argv[3]), seconds);
        XCloseDisplay(display);
        return status;
    }
    if (argc < 4 || (strcmp(argv[1], "ping") != 0 && strcmp(argv[1], "frames") != 0) ||
        (strcmp(argv[1], "frames") == 0 && argc != 4) || argc > 5) {
        fputs(usage, stderr);
        return EXIT_USAGE;
    }
    char *end = NULL;
    Window window = (Window)strtoul(argv[2], &end, 0);
    double seconds = strtod(argv[3], NULL);
    double interval = argc == 5 ? strtod(argv[4], NULL) : 100;
    if (!end || *end || window == 0 || seconds <= 0 || interval <= 0) {
        fputs(usage, stderr);
        return EXIT_USAGE;
    }
    Display *display = open_display();
    if (!display) return EXIT_USAGE;
    int status = strcmp(argv[1], "ping") == 0 ? ping(display, window, seconds, interval)
                                              : frames(display, window, seconds);
    XCloseDisplay(display);
    return status;
}
