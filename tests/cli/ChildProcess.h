#pragma once

// The tests' one child-process runner and simulator process (tests/support), under the names
// the CLI tests have always used.

#include "Process.h"

namespace movara::cli::test {

using movara::test::Child;
using movara::test::ProcessResult;
using movara::test::RunOptions;
using movara::test::RunProcess;
using movara::test::SimProcess;

} // namespace movara::cli::test
