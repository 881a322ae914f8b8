#pragma once

// The tests' one child-process runner, simulator process and private folders (tests/support),
// under the names the CLI tests have always used.

#include "Process.h"
#include "TestDir.h"

namespace movara::cli::test {

using movara::test::Child;
using movara::test::ProcessResult;
using movara::test::RunOptions;
using movara::test::RunProcess;
using movara::test::SimProcess;
using movara::test::TestDir;

} // namespace movara::cli::test
