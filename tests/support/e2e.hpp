// Running the built tool on real trees, and the report a live tree should give.
#pragma once

#include "support/checks.hpp"
#include "support/fixtures.hpp"
#include "support/mounts.hpp"
#include "support/process.hpp"
#include "support/threads.hpp"
#include "support/tree_model.hpp"
