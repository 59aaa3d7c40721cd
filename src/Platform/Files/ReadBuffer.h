#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pelorin {

/// The buffer a file expected to hold `expected` bytes is read through: the
/// whole file and one byte more (the read that finds its end), at most
/// `limit` bytes (at least one). Its bytes are left unset, since every byte
/// used is read into first: a megabyte zeroed for each small file cost more
/// than hashing the file. A file longer than expected is still read whole,
/// a buffer at a time. Owns its bytes; one thread at a time.
class ReadBuffer {
public:
    ReadBuffer(std::int64_t expected, std::size_t limit)
        : size_(static_cast<std::size_t>(
                    std::clamp<std::int64_t>(expected, 0, static_cast<std::int64_t>(std::max<std::size_t>(limit, 1)) - 1)) +
                1),
          bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size_)) {}

    std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

} // namespace pelorin
