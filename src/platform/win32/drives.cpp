// Drive geometry on Windows, from GetDiskFreeSpaceA as the tool has always
// asked for it.
#include "platform/win32/win32.hpp"

namespace dirtot::platform::win32 {

std::optional<DriveGeometry> driveGeometry(std::uint8_t drive) {
    const char root[] = {static_cast<char>(drive + 64), ':', '\\', '\0'};
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceA(drive == 0 ? nullptr : root, &sectorsPerCluster, &bytesPerSector,
                           &freeClusters, &clusters))
        return std::nullopt;
    return DriveGeometry{bytesPerSector, sectorsPerCluster};
}

}  // namespace dirtot::platform::win32
