/*
 * Hands the command line to runMain together with the system platform.
 */
#include "platform/platform.hpp"
#include "run/run.hpp"

int main(int argc, char** argv) {
    return dirtot::runMain(argc, argv, dirtot::platform::systemPlatform());
}
