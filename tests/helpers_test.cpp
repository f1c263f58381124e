// The helpers module in-process.  The test binary is linked with
// --wrap=calloc, so every block the module obtains passes through here.
#include "helpers.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace {

// What the wrapper saw while armed.  Test-only state: the module has none.
struct Allocations {
    bool armed = false;
    int fail_call = -1; // this call (0-based) returns null
    int calls = 0;
    std::vector<char *> blocks; // null for a failed call
};

Allocations allocations;

// Arms the wrapper for one test and disarms it at the end.
struct Watch {
    explicit Watch(int fail_call = -1) {
        allocations = Allocations{true, fail_call, 0, {}};
    }
    ~Watch() {
        allocations.armed = false;
    }
};

std::vector<int> draws(unsigned seed, size_t count) {
    srand(seed);
    std::vector<int> values;
    values.reserve(count);
    for (size_t i = 0; i < count; i++)
        values.push_back(rand() & 0xff);
    srand(seed);
    return values;
}

// Every byte of the 1024-byte block equals value.
bool uniform(const char *block, int value) {
    for (int i = 0; i < 1024; i++)
        if (static_cast<unsigned char>(block[i]) != value)
            return false;
    return true;
}

bool zero(const char *block) {
    return uniform(block, 0);
}

} // namespace

extern "C" void *__real_calloc(size_t count, size_t size);

extern "C" void *__wrap_calloc(size_t count, size_t size) {
    if (!allocations.armed)
        return __real_calloc(count, size);
    const bool fail = allocations.calls++ == allocations.fail_call;
    char *block = fail ? nullptr : static_cast<char *>(__real_calloc(count, size));
    allocations.armed = false; // the vector below must not count itself
    allocations.blocks.push_back(block);
    allocations.armed = true;
    EXPECT_EQ(count * size, 1024u);
    return block;
}

struct Growth {
    std::uint64_t bytes;
    size_t blocks;
};

void PrintTo(const Growth &g, std::ostream *os) {
    *os << g.bytes << " bytes -> " << g.blocks << " blocks";
}

class Grow : public testing::TestWithParam<Growth> {};

TEST_P(Grow, CleanObtainsWholeBlocksLeftZeroAndDrawsNothing) {
    const std::vector<int> expected = draws(7, 1);
    {
        Watch watch;
        clean(GetParam().bytes);
    }
    EXPECT_EQ(allocations.blocks.size(), GetParam().blocks);
    for (const char *block : allocations.blocks) {
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(zero(block));
    }
    EXPECT_EQ(rand() & 0xff, expected[0]) << "clean drew a number";
}

TEST_P(Grow, DirtyFillsEachBlockWithItsOwnSuccessiveDraw) {
    const std::vector<int> expected = draws(7, GetParam().blocks + 1);
    {
        Watch watch;
        dirty(GetParam().bytes);
    }
    ASSERT_EQ(allocations.blocks.size(), GetParam().blocks);
    for (size_t i = 0; i < GetParam().blocks; i++) {
        ASSERT_NE(allocations.blocks[i], nullptr);
        EXPECT_TRUE(uniform(allocations.blocks[i], expected[i])) << "block " << i;
    }
    EXPECT_EQ(rand() & 0xff, expected[GetParam().blocks]) << "one draw per block, no more";
}

// A count that is not a whole number of blocks is rounded up.
INSTANTIATE_TEST_SUITE_P(Counts, Grow,
                         testing::Values(Growth{0, 0}, Growth{1024, 1}, Growth{3072, 3},
                                         Growth{1, 1}, Growth{1023, 1}, Growth{1025, 2},
                                         Growth{3584, 4}));

TEST(Grow, CleanGoesOnPastAFailedAllocation) {
    {
        Watch watch(1);
        clean(3072);
    }
    EXPECT_EQ(allocations.calls, 3);
    EXPECT_EQ(allocations.blocks[1], nullptr);
}

TEST(Grow, DirtySkipsAFailedAllocationWithoutADraw) {
    const std::vector<int> expected = draws(7, 3);
    {
        Watch watch(1);
        dirty(3072);
    }
    ASSERT_EQ(allocations.calls, 3);
    EXPECT_TRUE(uniform(allocations.blocks[0], expected[0]));
    EXPECT_EQ(allocations.blocks[1], nullptr);
    EXPECT_TRUE(uniform(allocations.blocks[2], expected[1]));
    EXPECT_EQ(rand() & 0xff, expected[2]);
}

TEST(Randomize, EmptyBufferStillTakesOneDraw) {
    const std::vector<int> expected = draws(7, 2);
    char guard = 'g';
    randomize(&guard, 0);
    EXPECT_EQ(guard, 'g');
    EXPECT_EQ(rand() & 0xff, expected[1]);
}

TEST(Randomize, FillsTheWholeBufferWithOneDraw) {
    const std::vector<int> expected = draws(11, 1);
    char buffer[1024];
    randomize(buffer, sizeof buffer);
    EXPECT_TRUE(uniform(buffer, expected[0]));
}

// Checked in every build, this optimised one included.
TEST(RandomizeDeathTest, NullBufferFailsTheAssertion) {
    EXPECT_EXIT(randomize(nullptr, 1), testing::KilledBySignal(SIGABRT),
                "kit/helpers\\.cpp:11: .*randomize.*: Assertion `buf' failed\\.");
}
