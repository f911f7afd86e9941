// An IoHelper over bytes held in memory; reading only.
#pragma once

#include "hardware/IoHelper.h"

#include <algorithm>
#include <cstring>
#include <utility>

template <typename Container>
class MemIoHelper final : public IoHelper {
public:
    explicit MemIoHelper(Container data) : data_(std::move(data)) {}

    std::string name() const override { return {}; }
    bool size(std::uint32_t& length) const override
    {
        length = static_cast<std::uint32_t>(data_.size());
        return true;
    }
    bool read(std::uint32_t& count, std::uint8_t* buffer, std::uint32_t maxLength) override
    {
        const std::size_t left = data_.size() - position_;
        count = static_cast<std::uint32_t>(std::min<std::size_t>(maxLength, left));
        if (count > 0)
            std::memcpy(buffer, data_.data() + position_, count);
        position_ += count;
        return true;
    }
    bool rewind() override
    {
        position_ = 0;
        return true;
    }
    bool write(std::uint32_t& count, const std::uint8_t*, std::uint32_t) override
    {
        count = 0;
        return false;
    }

private:
    Container data_;
    std::size_t position_ = 0;
};
