// The tool's texts on Linux: Shift_JIS as they are held, or UTF-8 where the
// user's locale asks for it.
#include <iconv.h>

#include <cstdlib>
#include <string>

#include "platform/posix/posix.hpp"

namespace dirtot::platform::posix {

bool utf8Locale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string lower(value);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
    }
    return false;
}

std::string shiftJisToUtf8(std::string_view shiftJis) {
    // Opened once for the run; the texts are converted on the walk's thread only.
    static const iconv_t converter = iconv_open("UTF-8", "CP932");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::string(shiftJis);
    std::string out(shiftJis.size() * 3 / 2 + 8, '\0');
    char* in = const_cast<char*>(shiftJis.data());
    std::size_t inLeft = shiftJis.size();
    char* to = out.data();
    std::size_t toLeft = out.size();
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter, &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1))
        return std::string(shiftJis);
    out.resize(out.size() - toLeft);
    return out;
}

}  // namespace dirtot::platform::posix
