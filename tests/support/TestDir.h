#pragma once

// A GoogleTest's private folder: removed when the test passed, kept (and named on stderr) when
// it failed, so its logs can be read.

#include "TempDir.h"

#include <gtest/gtest.h>

namespace movara::test {

class TestDir : public TempDir {
public:
    using TempDir::TempDir;
    ~TestDir()
    {
        if (::testing::Test::HasFailure())
            Keep();
    }
};

} // namespace movara::test
