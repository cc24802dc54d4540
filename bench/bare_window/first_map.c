/* Starts a program and tells how long it took until its first top-level
 * window was mapped, on the X server's own word (MapNotify on the root),
 * not by polling: one xdotool or xwininfo probe costs ~40 ms here, too
 * coarse for start-up times of a few hundred ms.
 *
 *   first_map TIMEOUT_MS PROGRAM [ARGS...]
 *
 * Prints "pid PID" at once, then "map_ms MS" (or "map_ms timeout") and
 * exits; the program goes on running and the caller ends it. The clock is
 * CLOCK_MONOTONIC, read just before fork(). Only windows whose _NET_WM_PID
 * is the child's (or that have none) count, so other clients of the same
 * display do not. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static long window_pid(Display *dpy, Window w, Atom pidAtom)
{
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = NULL;
    long pid = -1;
    if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1 && format == 32)
        pid = (long)*(unsigned long *)data;
    if (data)
        XFree(data);
    return pid;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: first_map TIMEOUT_MS PROGRAM [ARGS...]\n");
        return 2;
    }
    const double limit = atof(argv[1]);
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "first_map: cannot open the display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(dpy);
    const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);

    const double t0 = now_ms();
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        close(ConnectionNumber(dpy));
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    printf("pid %d\n", (int)child);
    printf("t0_ms %.1f\n", t0);
    fflush(stdout);

    const int fd = ConnectionNumber(dpy);
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type != MapNotify || ev.xmap.event != root)
                continue;
            const double t = now_ms();
            const long pid = window_pid(dpy, ev.xmap.window, pidAtom);
            if (pid == child || pid < 0) {
                printf("map_ms %.1f\n", t - t0);
                return 0;
            }
        }
        const double left = limit - (now_ms() - t0);
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, (int)left + 1);
    }
    printf("map_ms timeout\n");
    return 1;
}
