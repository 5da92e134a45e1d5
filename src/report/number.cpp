#include <algorithm>

#include "report/report.hpp"

namespace dirtot {

std::size_t renderDigits(RunState& s) {
    s.lineBuffer = decimalDigits(s.amount);
    return s.lineBuffer.size();
}

void formatField(RunState& s, bool dotFill) {
    const std::size_t digits = renderDigits(s);
    const std::size_t width = digits + (digits - 1) / 3;
    s.numberField.assign(std::max<std::size_t>(17, width), dotFill ? '.' : ' ');
    // Fill from the right; a comma goes before every group of three.
    std::size_t pos = s.numberField.size();
    for (std::size_t i = 0; i < digits; ++i) {
        if (i != 0 && i % 3 == 0) s.numberField[--pos] = ',';
        s.numberField[--pos] = s.lineBuffer[digits - 1 - i];
    }
}

std::string_view kiloField(const RunState& s) {
    const std::string_view field = s.numberField;
    const std::size_t start = std::min(field.size() - 14, field.find_first_not_of(' '));
    return field.substr(start);
}

std::string_view numberText(const RunState& s) {
    const std::string_view field = s.numberField;
    return field.substr(field.find_first_not_of(' '));
}

void setKiloAmount(RunState& s, const Amount& clusters) {
    s.amount = divide(multiply(clusters, s.clusterBytes), 1000);
}

}  // namespace dirtot
