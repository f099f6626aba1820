// The sweep's signal handlers: they only note the signal and write a byte to a pipe that the
// sweep's loop polls.
#include "study/sweep_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kv {

namespace {

constexpr int kSignals[] = {SIGCHLD, SIGINT, SIGTERM};
struct sigaction old_actions[std::size(kSignals)] {};

int wake_pipe[2] = {-1, -1};
volatile std::sig_atomic_t stop_signal_seen = 0;
volatile std::sig_atomic_t stop_signals = 0;

void on_signal(int signal) {
    const int saved = errno;
    if (signal == SIGINT || signal == SIGTERM) {
        if (stop_signal_seen == 0) stop_signal_seen = signal;
        stop_signals = stop_signals + 1;
    }
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wake_pipe[1], &byte, 1);
    errno = saved;
}

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kSignals) sigaddset(&set, signal);
    return set;
}

}  // namespace

SweepSignals::SweepSignals() {
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    stop_signal_seen = 0;
    stop_signals = 0;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], nullptr, &old_actions[i]);
        // SIGCHLD is the sweep's own business; an ignored stop signal is the caller's choice.
        if (kSignals[i] != SIGCHLD && old_actions[i].sa_handler == SIG_IGN) continue;
        ::sigaction(kSignals[i], &action, nullptr);
        installed_[i] = true;
    }
}

SweepSignals::~SweepSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (installed_[i]) ::sigaction(kSignals[i], &old_actions[i], nullptr);
    }
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
}

int SweepSignals::stop_signal() const { return stop_signal_seen; }
int SweepSignals::stop_count() const { return stop_signals; }

void SweepSignals::wait(int timeout_ms) const {
    pollfd fd{wake_pipe[0], POLLIN, 0};
    ::poll(&fd, 1, timeout_ms);
    char bytes[64];
    while (::read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

pid_t SweepSignals::fork_run() const {
    const sigset_t handled = handled_set();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &handled, &before);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A signal sent to the run from now on is pending until the mask is restored, and then
        // acts as it would on the run itself.
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            if (installed_[i]) ::signal(kSignals[i], SIG_DFL);
        }
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return 0;
    }
    const int saved = errno;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return pid;
}

}  // namespace kv
