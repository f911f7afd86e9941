// Another program holding a serial port: a child process that opens the
// port, sets it to 9600 baud and, when asked, takes its lock (flock), until
// the object goes away.
#pragma once

#include <string>
#include <sys/types.h>

class PortHolder {
public:
    PortHolder(const std::string& path, bool lock);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // True once the child holds the port as asked.
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ready_ = false;
};
