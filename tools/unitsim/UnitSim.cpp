#include "tools/unitsim/UnitSim.h"

#include "tools/unitsim/PtyServer.h"
#include "tools/unitsim/RamBus.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// The stop signals arrive through a descriptor, never in a handler.
class SignalDescriptor {
public:
    SignalDescriptor()
    {
        sigemptyset(&mask_);
        sigaddset(&mask_, SIGINT);
        sigaddset(&mask_, SIGTERM);
        sigaddset(&mask_, SIGHUP);
        if (::sigprocmask(SIG_BLOCK, &mask_, &previous_) == 0)
            fd_ = ::signalfd(-1, &mask_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~SignalDescriptor()
    {
        if (fd_ >= 0) {
            // The serving loop only saw the stop signal; taken here, it no
            // longer ends the process when the mask is restored, so the
            // statistics after the loop still get out.
            signalfd_siginfo taken{};
            while (::read(fd_, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
            }
            ::close(fd_);
        }
        ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
    SignalDescriptor(const SignalDescriptor&) = delete;
    SignalDescriptor& operator=(const SignalDescriptor&) = delete;
    int fd() const { return fd_; }

private:
    sigset_t mask_{};
    sigset_t previous_{};
    int fd_ = -1;
};

OptionTable::Handler millisecondsInto(std::chrono::milliseconds& target)
{
    return [&target](const std::string& value, std::string&) {
        std::uint32_t ms = 0;
        if (!parseOptionNumber(value, ms))
            return false;
        target = std::chrono::milliseconds(ms);
        return true;
    };
}

}  // namespace

UnitSim::UnitSim()
{
    registerCoreOptions();
}

bool UnitSim::addPersonality(Personality personality)
{
    if (findPersonality(personality.name) != nullptr)
        return false;
    personalities_.push_back(std::move(personality));
    return true;
}

const UnitSim::Personality* UnitSim::findPersonality(const std::string& name) const
{
    for (const Personality& personality : personalities_)
        if (personality.name == name)
            return &personality;
    return nullptr;
}

std::unique_ptr<MemoryBus> UnitSim::makeBus() const
{
    if (busFactory_)
        return busFactory_();
    return std::make_unique<RamBus>(settings_.completeAppletsOnGo);
}

std::unique_ptr<SecureAppletHost> UnitSim::makeSecureHost(MemoryBus& bus) const
{
    if (secureHostFactory_)
        return secureHostFactory_(bus);
    return std::make_unique<BusAppletHost>(bus);
}

void UnitSim::registerCoreOptions()
{
    options_.addFlag("--help", "show this text and exit", [this] { helpRequested_ = true; });
    options_.add("--personality", "NAME", "what the unit is (see the list below; default standard)",
                 [this](const std::string& value, std::string& error) {
                     if (findPersonality(value) == nullptr) {
                         error = "unknown personality '" + value + "'";
                         return false;
                     }
                     settings_.personality = value;
                     return true;
                 });
    options_.add("--path-file", "FILE", "also write the slave path into FILE once it is ready",
                 [this](const std::string& value, std::string&) {
                     settings_.pathFile = value;
                     return !value.empty();
                 });
    options_.addFlag("--stats",
                     "print what the line carried, an AT91 unit's applet calls and the flash's modelled busy time on "
                     "exit (stderr)",
                     [this] { settings_.reportStatistics = true; });
    options_.add("--reply-latency-us", "US", "link model: every answer leaves US microseconds after its request",
                 [this](const std::string& value, std::string&) {
                     std::uint32_t us = 0;
                     if (!parseOptionNumber(value, us))
                         return false;
                     settings_.faults.replyLatency = std::chrono::microseconds(us);
                     return true;
                 });
    options_.addFlag("--no-applet-ack", "plain RAM: a jump does not complete the mailbox command after it",
                     [this] { settings_.completeAppletsOnGo = false; });
    options_.addFlag("--no-packet-stall",
                     "an answer that fills its last USB packet (64 bytes standard, 512 secure) still arrives "
                     "at once; by default that packet waits for the next answer, as on a CDC port",
                     [this] { settings_.usbPacketStall = false; });

    options_.beginSection("Faults (applied to the answers, after --fault-after bytes from the host)");
    FaultPlan& faults = settings_.faults;
    options_.addFlag("--mute", "never answer", [&faults] { faults.mute = true; });
    options_.add("--delay-ms", "MS", "hold every answer MS milliseconds",
                 millisecondsInto(faults.delay));
    options_.addFlag("--garbage", "answer with pseudo-random bytes of the same length",
                     [&faults] { faults.garbage = true; });
    options_.add("--pieces", "N", "send every answer in N pieces (see --piece-gap-ms)",
                 [&faults](const std::string& value, std::string&) { return parseOptionNumber(value, faults.pieces); });
    options_.add("--piece-gap-ms", "MS", "pause between the pieces of an answer (below 100 ms the host's reads "
                 "take them as one)",
                 millisecondsInto(faults.pieceGap));
    options_.add("--short-by", "N", "leave N bytes off the end of every answer",
                 [&faults](const std::string& value, std::string&) { return parseOptionNumber(value, faults.shortBy); });
    options_.add("--overlong-by", "N", "send N pseudo-random bytes after every answer",
                 [&faults](const std::string& value, std::string&) {
                     return parseOptionNumber(value, faults.overlongBy);
                 });
    options_.add("--first-answer-delay-ms", "MS", "the very first answer leaves MS milliseconds late (applies "
                 "before --fault-after too)",
                 millisecondsInto(faults.firstAnswerDelay));
    options_.add("--close-after", "N", "close the line once N bytes came from the host",
                 [&faults](const std::string& value, std::string&) {
                     return parseOptionNumber(value, faults.closeAfter) && faults.closeAfter != 0;
                 });
    options_.add("--fault-after", "N", "let the first N bytes from the host pass unharmed",
                 [&faults](const std::string& value, std::string&) { return parseOptionNumber(value, faults.after); });
    options_.add("--seed", "N", "seed of the garbage bytes",
                 [&faults](const std::string& value, std::string&) { return parseOptionNumber(value, faults.seed); });
}

bool UnitSim::publishPath(const std::string& path, std::string& error) const
{
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    if (settings_.pathFile.empty())
        return true;
    // Written aside and renamed, so a reader never sees half a path.
    const std::string temporary = settings_.pathFile + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fprintf(file, "%s\n", path.c_str()) > 0;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), settings_.pathFile.c_str()) != 0) {
        error = settings_.pathFile + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int UnitSim::servePty(SerialMonitor& monitor)
{
    return servePty(monitor, [this](const std::string& slavePath, std::string& error) {
        return publishPath(slavePath, error);
    });
}

int UnitSim::servePty(SerialMonitor& monitor, const PtyReady& ready)
{
    SignalDescriptor signals;
    if (signals.fd() < 0) {
        std::fprintf(stderr, "miramend-unitsim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    PtyServer server;
    server.setFaults(settings_.faults);
    std::string error;
    if (!server.open(error) || !ready(server.slavePath(), error)) {
        std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
        return 1;
    }
    const PtyServer::Outcome outcome = server.run(monitor, signals.fd(), error);
    if (settings_.reportStatistics)
        std::fprintf(stderr, "miramend-unitsim: stats: line bytes from host %llu, to host %llu\n",
                     static_cast<unsigned long long>(server.bytesFromHost()),
                     static_cast<unsigned long long>(server.bytesToHost()));
    switch (outcome) {
    case PtyServer::Outcome::Stopped:
        return 0;
    case PtyServer::Outcome::ClosedByFault:
        std::fprintf(stderr, "miramend-unitsim: line closed after %llu bytes from the host\n",
                     static_cast<unsigned long long>(server.bytesFromHost()));
        return 0;
    case PtyServer::Outcome::Failed:
        break;
    }
    std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
    return 1;
}

std::string UnitSim::usage(const std::string& program) const
{
    std::string text = "Usage: " + program + " [OPTIONS]\n\n"
                       "Plays a PDU controller for tests and demonstrations. The SAM-BA\n"
                       "personalities open a pseudo-terminal, print its slave path on the\n"
                       "first line of standard output and serve it until SIGINT or SIGTERM.\n"
                       "Text arguments understand \\n \\r \\t \\0 \\\\ and \\xHH.\n\n";
    text += options_.helpText();
    text += "\nPersonalities:\n";
    for (const Personality& personality : personalities_) {
        std::string left = "  " + personality.name;
        if (left.size() < 28)
            left.resize(28, ' ');
        text += left + personality.summary + "\n";
    }
    return text;
}

int UnitSim::main(int argc, const char* const* argv)
{
    const std::string program = argc > 0 ? argv[0] : "miramend-unitsim";
    std::string error;
    if (!options_.parse(argc, argv, error)) {
        std::fprintf(stderr, "miramend-unitsim: %s\nTry --help.\n", error.c_str());
        return 2;
    }
    if (helpRequested_) {
        std::fputs(usage(program).c_str(), stdout);
        return 0;
    }
    const Personality* personality = findPersonality(settings_.personality);
    if (personality == nullptr) {
        std::fprintf(stderr, "miramend-unitsim: no personality '%s'\n", settings_.personality.c_str());
        return 2;
    }
    return personality->run(*this);
}
