// Byte and cluster sums of a walk. Sizes are 64-bit and a tree may hold any
// number of files, so sums are kept as exact 128-bit integers; a double would
// lose the low digits long before a 64-bit sum overflows.
#pragma once

#include <cstdint>
#include <string>

namespace dirtot {

struct Amount {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    Amount() = default;
    Amount(std::uint64_t value) : low(value) {}  // NOLINT: amounts are plain numbers

    // Inline, as the walk adds to several sums for every file.
    Amount& operator+=(const Amount& other) {
        const std::uint64_t sum = low + other.low;
        high += other.high + (sum < low ? 1 : 0);
        low = sum;
        return *this;
    }
    bool isZero() const { return high == 0 && low == 0; }
    friend bool operator==(const Amount&, const Amount&) = default;
};

// A multiple of a 32-bit factor, exactly, as long as the result fits 128 bits.
Amount multiply(const Amount& amount, std::uint32_t factor);
// The amount divided by a non-zero divisor, rounded down.
Amount divide(const Amount& amount, std::uint32_t divisor);
// The decimal digits of the amount, without sign or leading zeros ("0" for zero).
std::string decimalDigits(const Amount& amount);

}  // namespace dirtot
