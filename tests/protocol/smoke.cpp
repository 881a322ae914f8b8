/*
 * Builds one read request and checks its length and ending.
 */
#include "Frames.h"
#include <gtest/gtest.h>
TEST(Smoke, ReadData) { movara::FrameBuffer f{}; EXPECT_EQ(movara::BuildReadData(f, 1), 8u); EXPECT_EQ(f[6], 0xC4); EXPECT_EQ(f[7], 0x0B); }
