// Checks of a run's output and list file that end-to-end tests share.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/tree_model.hpp"

namespace dirtot::e2e {

// Compares outputs of megabytes, showing where they part instead of all of them.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected);

// True when `part` is somewhere in `text`.
bool contains(const std::string& text, const std::string& part);

// The tool's run of `args` begun at `before` in `cwd` should have written
// exactly this list file, and nothing else there.
void expectListFile(const std::string& cwd, std::time_t before, const std::vector<std::string>& args,
                    const Expected& report);

// The earlier list file in `cwd` should be as it was, with no temporary file beside it.
void expectEarlierList(const std::string& cwd, const std::string& earlier = "earlier");

}  // namespace dirtot::e2e
