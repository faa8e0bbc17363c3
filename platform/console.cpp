/*
 * Puts standard input into raw byte mode and brings the saved terminal modes back before the
 * process ends. console_setup saves the modes once and ties the restore to atexit and to the fatal
 * signals. console_set_processed_input then switches ISIG, which decides whether Ctrl-C is read as
 * a byte or raises SIGINT for on_sigint. Normal code and signal handlers share their state through
 * lock-free atomics.
 */
#include "console.h"
#include "sysutil.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct termios g_saved;
std::atomic<bool> g_have_saved{false};
std::atomic<bool> g_is_tty{false};
std::atomic<console_ctrl_handler> g_handler{nullptr};
static_assert(std::atomic<console_ctrl_handler>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void die_by_signal(int sig)
{
    // Restored here because death by a signal skips atexit. The signal is blocked while its
    // handler runs, so the raised one takes effect when the handler returns.
    console_restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_sigint(int sig)
{
    if (forward_signal_to_main_thread(sig))
        return;
    console_ctrl_handler h = g_handler.load();
    if (h && h(CONSOLE_CTRL_C_EVENT))
        return;
    // Not handled: the process ends by the signal, as the system would.
    die_by_signal(sig);
}

void on_fatal_signal(int sig)
{
    if (forward_signal_to_main_thread(sig))
        return;
    die_by_signal(sig);
}

void install(int sig, void (*fn)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void set_isig(bool on)
{
    struct termios t;
    if (tcgetattr(0, &t) != 0)
        return;
    if (on)
        t.c_lflag |= ISIG;
    else
        t.c_lflag &= ~ISIG;
    // TCSANOW: type-ahead stays in the queue.
    tcsetattr(0, TCSANOW, &t);
}

} // namespace

int console_setup(void)
{
    struct termios t;
    if (tcgetattr(0, &t) != 0)
        return 0;
    // Only the first call saves: on a second one the terminal is already raw, and those modes
    // would replace the user's. The flag is set after the copy, so a handler never restores a
    // half-written g_saved.
    if (!g_have_saved.load()) {
        g_saved = t;
        g_have_saved.store(true);
        atexit(console_restore);
        for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGABRT})
            install(sig, on_fatal_signal);
    }
    g_is_tty.store(true);
    t.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN | ISIG);
    // Without NOFLSH, a Ctrl-C with ISIG on would discard the typed-ahead input.
    t.c_lflag |= NOFLSH;
    t.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | INPCK | BRKINT);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // With ISIG on, Ctrl-C is the one key left that raises a signal.
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = _POSIX_VDISABLE;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    tcsetattr(0, TCSANOW, &t);
    return 1;
}

void console_set_processed_input(int on)
{
    if (g_is_tty.load())
        set_isig(on != 0);
}

void console_set_ctrl_handler(console_ctrl_handler handler)
{
    g_handler.store(handler);
    install(SIGINT, on_sigint);
}

void console_restore(void)
{
    if (g_have_saved.load())
        tcsetattr(0, TCSANOW, &g_saved);
}

int console_read(void *buf, size_t n)
{
    for (;;) {
        ssize_t r = read(0, buf, n);
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return 0;
    }
}

int console_width(void)
{
    struct winsize ws;
    for (int fd : {1, 0}) {
        // A width below 10 counts as unknown.
        if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 10)
            return ws.ws_col;
    }
    return 80;
}
