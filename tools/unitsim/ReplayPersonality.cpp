#include "tools/unitsim/ReplayPersonality.h"

#include "tools/unitsim/ChildCommand.h"
#include "tools/unitsim/CommandLogTail.h"
#include "tools/unitsim/SerialReplayServer.h"
#include "tools/unitsim/UmockdevRestart.h"
#include "tools/unitsim/UsbReplayServer.h"
#include "tools/unitsim/UnitSim.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/signalfd.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kPortWord = "{port}";
constexpr std::size_t kLogLines = 20;

struct ReplaySettings {
    std::string file;
    std::chrono::microseconds maxWait{0};
    std::vector<std::string> command;
    std::vector<std::string> arguments;  // this process's, to start it again behind umockdev
};

void report(const char* format, const std::string& text)
{
    std::fprintf(stderr, format, text.c_str());
}

void reportLog(const CommandLogTail& log)
{
    std::fprintf(stderr, "miramend-unitsim: replay: the run's last log lines:\n");
    for (const std::string& line : log.lines())
        std::fprintf(stderr, "  | %s\n", line.c_str());
}

int replaySerial(const RunRecordFile& record, const ReplaySettings& settings)
{
    SerialReplayScript script;
    std::string error;
    if (!SerialReplayScript::build(record, script, error)) {
        std::fprintf(stderr, "miramend-unitsim: %s: %s\n", settings.file.c_str(), error.c_str());
        return 2;
    }
    // Stop signals (the watcher raises SIGTERM when the command ends) come
    // through a descriptor, never a handler.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    const int stopFd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopFd < 0) {
        std::fprintf(stderr, "miramend-unitsim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    SerialReplayServer server(script, settings.maxWait);
    CommandLogTail log(kLogLines);
    ChildCommand command;
    if (!server.open(error) || !log.open(error)) {
        std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
        ::close(stopFd);
        return 1;
    }
    std::vector<std::string> words = settings.command;
    for (std::string& word : words)
        if (word == kPortWord)
            word = server.slavePath();
    std::fprintf(stderr, "miramend-unitsim: replaying %s (%zu writes%s) on %s\n", settings.file.c_str(),
                 script.exchanges.size(), script.complete ? "" : ", cut short", server.slavePath().c_str());
    if (!command.start(words, error, log.writeEnd())) {
        std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
        ::close(stopFd);
        return 1;
    }
    log.closeWriteEnd();
    const SerialReplayServer::Outcome outcome = server.run(stopFd, error);
    command.terminate();
    const int status = command.wait();
    log.finish();
    // The watcher's SIGTERM is taken here, so that restoring the mask does
    // not end this process before its report.
    signalfd_siginfo taken{};
    while (::read(stopFd, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
    }
    ::close(stopFd);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    switch (outcome) {
    case SerialReplayServer::Outcome::Failed:
        std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
        return 1;
    case SerialReplayServer::Outcome::Diverged: {
        const SerialReplayServer::Divergence& d = server.divergence();
        if (d.line != 0)
            std::fprintf(stderr, "miramend-unitsim: replay: the host differs from the record at exchange %zu "
                                 "(record line %zu)\n", d.exchange, d.line);
        else
            std::fprintf(stderr, "miramend-unitsim: replay: the record ended before the run: the host sent "
                                 "exchange %zu\n", d.exchange);
        report("miramend-unitsim: replay:   the record has: %s\n", d.recordHas);
        report("miramend-unitsim: replay:   the host sent:  %s\n", d.hostSent);
        reportLog(log);
        return kReplayDivergedStatus;
    }
    case SerialReplayServer::Outcome::Stopped:
        break;
    }
    const std::string pending = server.pendingText();
    if (!pending.empty()) {
        std::fprintf(stderr, "miramend-unitsim: replay: the run ended before the record, at exchange %zu of %zu\n",
                     server.matched() + 1, script.exchanges.size());
        report("miramend-unitsim: replay:   the record has: %s\n", pending);
        reportLog(log);
        return kReplayDivergedStatus;
    }
    std::fprintf(stderr, "miramend-unitsim: replay: all %zu writes matched the record%s\n", server.matched(),
                 script.complete ? "" : "; the record ends here, cut short (no \"end\")");
    return status;
}

// The stop signals (the watcher raises SIGTERM when the command ends) as a
// descriptor, never a handler; the mask is restored on destruction.
class StopSignals {
public:
    StopSignals()
    {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &stops, &previous_);
        fd_ = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals()
    {
        // The watcher's SIGTERM is taken here, so that restoring the mask
        // does not end this process before its report.
        signalfd_siginfo taken{};
        while (fd_ >= 0 && ::read(fd_, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
        }
        if (fd_ >= 0)
            ::close(fd_);
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    int fd() const { return fd_; }

private:
    sigset_t previous_{};
    int fd_ = -1;
};

int replayUsb(const RunRecordFile& record, const ReplaySettings& settings)
{
    UsbReplayScript script;
    std::string error;
    if (!UsbReplayScript::build(record, script, error)) {
        std::fprintf(stderr, "miramend-unitsim: %s: %s\n", settings.file.c_str(), error.c_str());
        return 2;
    }
    if (!UmockdevUsbBus::preloadActive())
        restartBehindUmockdevPreload(settings.arguments);
    int diverged[2] = {-1, -1};
    if (::pipe2(diverged, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "miramend-unitsim: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    int status = 0;
    bool failed = false;
    UsbReplayServer server(script, settings.maxWait, diverged[1]);
    {
        StopSignals stops;
        // Declared after the server, so the bus (whose handlers call into
        // it) goes first.
        UmockdevUsbBus bus;
        CommandLogTail log(kLogLines);
        ChildCommand command;
        if (stops.fd() < 0 || !bus.started() || !server.start(bus, error) || !log.open(error)) {
            std::fprintf(stderr, "miramend-unitsim: %s\n",
                         stops.fd() < 0 ? "signalfd failed" : !bus.started() ? bus.failure().c_str() : error.c_str());
            failed = true;
        } else {
            std::fprintf(stderr, "miramend-unitsim: replaying %s (%zu USB requests, %zu devices%s) on the emulated "
                                 "USB bus\n", settings.file.c_str(), script.steps.size(), script.devices.size(),
                         script.complete ? "" : ", cut short");
            if (!command.start(settings.command, error, log.writeEnd())) {
                std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
                failed = true;
            } else {
                log.closeWriteEnd();
                pollfd waits[2] = {{stops.fd(), POLLIN, 0}, {diverged[0], POLLIN, 0}};
                while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
                }
                command.terminate();
                status = command.wait();
                log.finish();
                if (server.diverged()) {
                    const UsbReplayServer::Divergence d = server.divergence();
                    if (d.line != 0)
                        std::fprintf(stderr, "miramend-unitsim: replay: the host differs from the record at "
                                             "exchange %zu (record line %zu)\n", d.exchange, d.line);
                    else
                        std::fprintf(stderr, "miramend-unitsim: replay: the record ended before the run: the host "
                                             "sent exchange %zu\n", d.exchange);
                    report("miramend-unitsim: replay:   the record has: %s\n", d.recordHas);
                    report("miramend-unitsim: replay:   the host sent:  %s\n", d.hostSent);
                    reportLog(log);
                    status = kReplayDivergedStatus;
                } else if (const std::string pending = server.pendingText(); !pending.empty()) {
                    std::fprintf(stderr, "miramend-unitsim: replay: the run ended before the record, at exchange "
                                         "%zu of %zu\n", server.matched() + 1, script.steps.size());
                    report("miramend-unitsim: replay:   the record has: %s\n", pending);
                    reportLog(log);
                    status = kReplayDivergedStatus;
                } else {
                    std::fprintf(stderr, "miramend-unitsim: replay: all %zu USB requests matched the record%s\n",
                                 server.matched(),
                                 script.complete ? "" : "; the record ends here, cut short (no \"end\")");
                }
            }
        }
    }
    ::close(diverged[0]);
    ::close(diverged[1]);
    return failed ? 1 : status;
}

}  // namespace

void registerReplayPersonality(UnitSim& sim, int argc, char** argv)
{
    auto settings = std::make_shared<ReplaySettings>();
    settings->arguments.assign(argv, argv + argc);
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            settings->command.assign(argv + i + 1, argv + argc);
            break;
        }
    }
    OptionTable& options = sim.options();
    options.beginSection("Replay of a run's record (miramend --record FILE)");
    options.add("--replay", "FILE",
                "play the unit's side of the record to -- COMMAND ...; a SAM-BA record is served on a "
                "pseudo-terminal whose path replaces the word {port} in the command, an AM62 record on the "
                "emulated USB bus",
                [settings, &sim](const std::string& value, std::string& error) {
                    if (value.empty()) {
                        error = "expected a record file";
                        return false;
                    }
                    settings->file = value;
                    sim.settings().personality = "replay";
                    return true;
                });
    options.add("--replay-max-wait-ms", "MS", "with --replay: wait at most MS for each answer (default: the "
                "record's pace)",
                [settings](const std::string& value, std::string&) {
                    std::uint32_t ms = 0;
                    if (!parseOptionNumber(value, ms))
                        return false;
                    settings->maxWait = std::chrono::milliseconds(ms);
                    return true;
                });
    sim.addPersonality({"replay", "the unit of a run's record (see --replay)", [settings](UnitSim&) {
                            if (settings->file.empty() || settings->command.empty()) {
                                std::fprintf(stderr, "miramend-unitsim: --replay needs FILE and -- COMMAND\n");
                                return 2;
                            }
                            RunRecordFile record;
                            std::string error;
                            if (!readRunRecordFile(settings->file, record, error)) {
                                std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
                                return 2;
                            }
                            if (UsbReplayScript::isUsbRecord(record))
                                return replayUsb(record, *settings);
                            return replaySerial(record, *settings);
                        }});
}
