// --record FILE for one run: creates the record with its header and puts
// the recording decorators under the serial and USB paths while it lives.
#pragma once

#include "dfu/UsbTransport.h"
#include "samba/SamBaLink.h"

#include <memory>
#include <string>

class RunRecord;

class RecordSession {
public:
    // Null after an error line on standard error.
    static std::unique_ptr<RecordSession> start(const std::string& path, int argc, const char* const* argv);
    ~RecordSession();
    RecordSession(const RecordSession&) = delete;
    RecordSession& operator=(const RecordSession&) = delete;

private:
    explicit RecordSession(std::shared_ptr<RunRecord> record);

    std::shared_ptr<RunRecord> record_;
    SamBaTtyFactory previousTty_;
    std::shared_ptr<UsbTransport> previousUsb_;
};
