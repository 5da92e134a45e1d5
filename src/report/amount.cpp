/*
 * Does exact 128-bit arithmetic on 32-bit limbs. Each operation splits its amount into limbs and
 * works on that copy, so the argument stays as it was. Printing is repeated division, by the same
 * long division that divide uses.
 */
#include "report/amount.hpp"

#include <array>

namespace dirtot {
namespace {

// Four 32-bit limbs, most significant first, so that the arithmetic needs
// nothing wider than 64 bits on any compiler.
using Limbs = std::array<std::uint32_t, 4>;

Limbs toLimbs(const Amount& a) {
    return {static_cast<std::uint32_t>(a.high >> 32), static_cast<std::uint32_t>(a.high),
            static_cast<std::uint32_t>(a.low >> 32), static_cast<std::uint32_t>(a.low)};
}

Amount fromLimbs(const Limbs& l) {
    Amount a;
    a.high = (std::uint64_t{l[0]} << 32) | l[1];
    a.low = (std::uint64_t{l[2]} << 32) | l[3];
    return a;
}

std::uint32_t divideInPlace(Limbs& limbs, std::uint32_t divisor) {
    std::uint64_t remainder = 0;
    for (auto& limb : limbs) {
        // The remainder is below the divisor, so this fits 64 bits and its quotient fits one limb.
        const std::uint64_t part = (remainder << 32) | limb;
        limb = static_cast<std::uint32_t>(part / divisor);
        remainder = part % divisor;
    }
    return static_cast<std::uint32_t>(remainder);
}

}  // namespace

Amount multiply(const Amount& amount, std::uint32_t factor) {
    Limbs limbs = toLimbs(amount);
    std::uint64_t carry = 0;
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
        // Cannot overflow: at most (2^32 - 1) * 2^32, carry included.
        const std::uint64_t part = std::uint64_t{*it} * factor + carry;
        *it = static_cast<std::uint32_t>(part);
        carry = part >> 32;
    }
    // A carry out of the top limb is dropped, so a larger result wraps modulo 2^128.
    return fromLimbs(limbs);
}

Amount divide(const Amount& amount, std::uint32_t divisor) {
    Limbs limbs = toLimbs(amount);
    divideInPlace(limbs, divisor);
    return fromLimbs(limbs);
}

std::string decimalDigits(const Amount& amount) {
    // Peel off nine digits at a time; 39 digits hold any 128-bit value.
    Limbs limbs = toLimbs(amount);
    char digits[40];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        std::uint32_t chunk = divideInPlace(limbs, 1'000'000'000);
        const bool more = (limbs[0] | limbs[1] | limbs[2] | limbs[3]) != 0;
        // While higher digits remain, a chunk keeps its leading zeros: 1000000005 gives 000000005,
        // then 1. The test i == 0 writes the single digit of a zero amount.
        for (int i = 0; i < 9 && (more || chunk != 0 || i == 0); ++i) {
            *--p = static_cast<char>('0' + chunk % 10);
            chunk /= 10;
        }
        if (!more) break;
    } while (true);
    return std::string(p, end);
}

}  // namespace dirtot
