// The tool's own texts. They are held once, as the Shift_JIS bytes a Japanese
// console of the tool's home platform shows, and turned into the console's
// form once at start-up.
#pragma once

#include <string>

namespace dirtot {

namespace platform {
class Platform;
}

struct Texts {
    std::string usage[9];
    std::string memoryError;
    std::string pathError;
    std::string pathTooLong;
    std::string driveError;
    std::string optionError;
    std::string noFiles;
    std::string overCapacity;
    std::string listFileError;
    std::string outputError;
    std::string directoryError;
    std::string readError;
    std::string driveLost;
    std::string driveLostEnd;
    std::string outOfMemory;
    std::string listHeaderBase;
    std::string listHeaderOption;
    std::string noOption;
    std::string heading;
    std::string summaryRoot;
    std::string summaryCount;
    std::string summaryBytes;
    std::string summaryBytesEnd;
    std::string summaryKilo;
    std::string summaryKiloEnd;
    std::string progressFiles;
    std::string progressBytes;
};

// The texts in the form the platform's console shows.
Texts loadTexts(platform::Platform& os);

}  // namespace dirtot
