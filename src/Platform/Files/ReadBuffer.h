#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pelorin {

/// The buffer a file expected to hold `expected` bytes is read through: the
/// whole file and one byte more (the read that finds its end), at most
/// `limit` bytes (at least one), and never less than 64 KiB below that, so
/// a file that has grown since its size was read, or whose size was not
/// known, is not read a few bytes at a time. Its bytes are left unset,
/// since every byte used is read into first: a megabyte zeroed for each
/// small file cost more than hashing the file. A file longer than expected
/// is still read whole, a buffer at a time. Owns its bytes; one thread at a
/// time.
class ReadBuffer {
public:
    static constexpr std::size_t smallest = std::size_t{64} * 1024;

    ReadBuffer(std::int64_t expected, std::size_t limit)
        : size_(sizeFor(expected, std::max<std::size_t>(limit, 1))),
          bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size_)) {}

    std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    static std::size_t sizeFor(std::int64_t expected, std::size_t limit) {
        const auto most = static_cast<std::int64_t>(limit) - 1;
        const auto whole = static_cast<std::size_t>(std::clamp<std::int64_t>(expected, 0, most)) + 1;
        return std::max(whole, std::min(smallest, limit));
    }

    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

} // namespace pelorin
