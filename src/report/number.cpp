/*
 * Turns an amount's decimal digits into right-aligned, comma-grouped columns and cuts narrower
 * pieces from them. Those pieces are views, so the field they come from must outlive them.
 */
#include <algorithm>

#include "report/report.hpp"

namespace dirtot {

std::string renderDigits(const Amount& amount) {
    return decimalDigits(amount);
}

std::string formatField(const Amount& amount, bool dotFill) {
    const std::string digits = renderDigits(amount);
    const std::size_t count = digits.size();
    // Thirteen digits and four commas just fill 17 columns; fourteen digits need 18.
    std::string field(std::max<std::size_t>(17, count + (count - 1) / 3), dotFill ? '.' : ' ');
    // Fill from the right; a comma goes before every group of three.
    std::size_t pos = field.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0 && i % 3 == 0) field[--pos] = ',';
        field[--pos] = digits[count - 1 - i];
    }
    return field;
}

std::string_view kiloField(std::string_view field) {
    // Twelve digits take 15 of 17 columns, so start is min(3, 2) = 2.
    const std::size_t start = std::min(field.size() - 14, field.find_first_not_of(' '));
    return field.substr(start);
}

std::string_view numberText(std::string_view field) {
    return field.substr(field.find_first_not_of(' '));
}

Amount kiloAmount(const Amount& clusters, std::uint32_t clusterBytes) {
    return divide(multiply(clusters, clusterBytes), 1000);
}

}  // namespace dirtot
