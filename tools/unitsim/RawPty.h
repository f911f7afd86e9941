// A pseudo-terminal pair in raw mode, the unit's end non-blocking. The slave
// stays open here too, so the host may open and close the port as often as
// it likes without hanging up the line.
#pragma once

#include <string>

class RawPty {
public:
    RawPty() = default;
    ~RawPty();
    RawPty(const RawPty&) = delete;
    RawPty& operator=(const RawPty&) = delete;

    bool open(std::string& error);
    // Closes both ends: the host sees the line go.
    void close();

    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};
