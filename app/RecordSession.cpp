#include "app/RecordSession.h"

#include "app/ProgramInfo.h"
#include "app/RecordingSamBaTty.h"
#include "app/RecordingUsbTransport.h"
#include "app/RunRecord.h"
#include "base/DiagFileSink.h"
#include "base/StringHelpers.h"
#include "base/SystemDescription.h"
#include "base/diag_api.h"

#include <cstdio>

std::unique_ptr<RecordSession> RecordSession::start(const std::string& path, int argc, const char* const* argv)
{
    std::string error;
    std::unique_ptr<RunRecord> record = RunRecord::create(path, error);
    if (!record) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return nullptr;
    }
    record->writeHeader(format("%s %s, %s", programName, programVersion().c_str(), buildDate()),
                        commandLineText(argc, argv), operatingSystemDescription());
    LOG_INFO("Recording the exchanges with the unit to %s", path.c_str());
    return std::unique_ptr<RecordSession>(new RecordSession(std::move(record)));
}

RecordSession::RecordSession(std::shared_ptr<RunRecord> record) : record_(std::move(record))
{
    previousTty_ = setSamBaTtyFactory(nullptr);
    SamBaTtyFactory inner = previousTty_;
    std::shared_ptr<RunRecord> shared = record_;
    setSamBaTtyFactory([inner, shared]() -> std::unique_ptr<SamBaTty> {
        std::unique_ptr<SamBaTty> tty = inner();
        if (!tty)
            return nullptr;
        return std::make_unique<RecordingSamBaTty>(std::move(tty), shared);
    });
    previousUsb_ = setUsbTransport(nullptr);
    std::shared_ptr<UsbTransport> innerUsb = previousUsb_ ? previousUsb_ : std::make_shared<LibusbTransport>();
    setUsbTransport(std::make_shared<RecordingUsbTransport>(std::move(innerUsb), record_));
}

RecordSession::~RecordSession()
{
    setSamBaTtyFactory(previousTty_);
    setUsbTransport(previousUsb_);
}
