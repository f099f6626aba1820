// Stop requests from SIGINT, SIGTERM and SIGPIPE.
#include "cli/signals.h"

#include <csignal>

#include "kernel/stop_request.h"

namespace kv::cli {

namespace {

volatile std::sig_atomic_t received = 0;
volatile std::sig_atomic_t broken_pipe = 0;
volatile std::sig_atomic_t stop_on_broken_pipe = 0;

void on_stop_signal(int signal_number) {
    received = signal_number;
    kv::request_stop();
    // Only async-signal-safe calls here: sigaction is one.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
}

void on_broken_pipe(int) {
    broken_pipe = 1;
    if (stop_on_broken_pipe != 0) kv::request_stop();
}

}  // namespace

void catch_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGINT, SIGTERM}) {
        // A signal the parent set to be ignored (SIGINT of a background job) stays ignored.
        struct sigaction old {};
        sigaction(signal_number, nullptr, &old);
        if (old.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
    }
    stop_on_broken_pipe = 1;
    catch_broken_pipes();
}

int stop_signal() {
    return received;
}

bool pipe_broken() {
    return broken_pipe != 0;
}

}  // namespace kv::cli
