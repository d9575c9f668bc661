/*
 * Turns SIGTERM and SIGINT into a stop request on a std::stop_source. start blocks the signals,
 * opens a signalfd for them and an eventfd for quitting, and the constructor launches a thread
 * that polls both. A signal leads to request_stop and the thread keeps watching; the destructor
 * writes to the eventfd, which ends the loop, and joins.
 */
#include "platform/stop_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "core/log.hpp"

namespace qor::platform {
namespace {

constexpr const char* kTarget = "qor";

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

Error os_error(const char* what, int code) {
    return Error(fmt::format("{}: {}", what, std::strerror(code)));
}

}  // namespace

Result<std::unique_ptr<StopOnSignal>> StopOnSignal::start(std::stop_source source) {
    const sigset_t set = stop_signals();
    // Blocking comes first: an unblocked signal would take its default action and end the process
    // instead of waiting for the signalfd. The watching thread inherits this mask.
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return std::unexpected(os_error("can't block SIGTERM and SIGINT", rc));
    }
    UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!signals.valid()) {
        return std::unexpected(os_error("can't watch SIGTERM and SIGINT", errno));
    }
    UniqueFd quit(::eventfd(0, EFD_CLOEXEC));
    if (!quit.valid()) {
        return std::unexpected(os_error("can't watch SIGTERM and SIGINT", errno));
    }
    return std::unique_ptr<StopOnSignal>(
        new StopOnSignal(std::move(signals), std::move(quit), std::move(source)));
}

StopOnSignal::StopOnSignal(UniqueFd signals, UniqueFd quit, std::stop_source source)
    : signals_(std::move(signals)), quit_(std::move(quit)), source_(std::move(source)) {
    // Started last, when the descriptors and source that watch uses are initialised. The thread
    // keeps `this`, so the object must stay at its address.
    thread_ = std::thread([this] { watch(); });
}

StopOnSignal::~StopOnSignal() {
    const std::uint64_t one = 1;
    // An eventfd write of 8 bytes cannot be short; it fails only on overflow.
    static_cast<void>(::write(quit_.get(), &one, sizeof one));
    thread_.join();
}

void StopOnSignal::watch() {
    for (;;) {
        std::array<pollfd, 2> fds{{{signals_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            QOR_ERROR(kTarget, "can't wait for SIGTERM and SIGINT: {}", std::strerror(errno));
            return;
        }
        // Quit is checked before the signal, so destruction is not held up by one that is pending.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        signalfd_siginfo info{};
        if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            continue;
        }
        QOR_INFO(kTarget, "{} received, stopping", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
        // A later signal is read and logged too, but a repeated request_stop has no further
        // effect.
        source_.request_stop();
    }
}

}  // namespace qor::platform
