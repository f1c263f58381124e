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
    size_t block_size = 1024;   // what every call must ask for
};

Allocations allocations;

// Arms the wrapper for one test and disarms it at the end.
struct Watch {
    explicit Watch(int fail_call = -1, size_t block_size = 1024) {
        allocations = Allocations{true, fail_call, 0, {}, block_size};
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

// Every byte of the block equals value.
bool uniform(const char *block, int value, size_t size = 1024) {
    for (size_t i = 0; i < size; i++)
        if (static_cast<unsigned char>(block[i]) != value)
            return false;
    return true;
}

} // namespace

extern "C" void *__real_calloc(size_t count, size_t size);

extern "C" void *__wrap_calloc(size_t count, size_t size) {
    if (!allocations.armed)
        return __real_calloc(count, size);
    const bool fail = allocations.calls++ == allocations.fail_call;
    char *block = fail ? nullptr : static_cast<char *>(__real_calloc(count, size));
    // --wrap renames only this program's own references to calloc, so
    // push_back's allocation, made inside the C++ library, never comes here.
    allocations.blocks.push_back(block);
    EXPECT_EQ(count * size, allocations.block_size);
    return block;
}

struct Growth {
    std::uint64_t bytes;
    std::uint64_t block; // 0: the form without a block size, 1024-byte blocks
    size_t blocks;
};

void PrintTo(const Growth &g, std::ostream *os) {
    *os << g.bytes << " bytes";
    if (g.block != 0)
        *os << " by " << g.block;
    *os << " -> " << g.blocks << " blocks";
}

class Grow : public testing::TestWithParam<Growth> {
  protected:
    size_t block_size() const {
        return GetParam().block == 0 ? 1024 : GetParam().block;
    }
    std::uint64_t grow(std::uint64_t (*by_block)(std::uint64_t, std::uint64_t),
                       void (*defaulted)(std::uint64_t)) {
        const Watch watch(-1, block_size());
        if (GetParam().block != 0)
            return by_block(GetParam().bytes, GetParam().block);
        defaulted(GetParam().bytes);
        return 0;
    }
};

TEST_P(Grow, CleanObtainsWholeBlocksLeftZeroAndDrawsNothing) {
    const std::vector<int> expected = draws(7, 1);
    EXPECT_EQ(grow(clean, clean), 0u) << "blocks counted as missing";
    EXPECT_EQ(allocations.blocks.size(), GetParam().blocks);
    for (const char *block : allocations.blocks) {
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(uniform(block, 0, block_size()));
    }
    EXPECT_EQ(rand() & 0xff, expected[0]) << "clean drew a number";
}

TEST_P(Grow, DirtyFillsEachBlockWithItsOwnSuccessiveDraw) {
    const std::vector<int> expected = draws(7, GetParam().blocks + 1);
    EXPECT_EQ(grow(dirty, dirty), 0u) << "blocks counted as missing";
    ASSERT_EQ(allocations.blocks.size(), GetParam().blocks);
    for (size_t i = 0; i < GetParam().blocks; i++) {
        ASSERT_NE(allocations.blocks[i], nullptr);
        EXPECT_TRUE(uniform(allocations.blocks[i], expected[i], block_size())) << "block " << i;
    }
    EXPECT_EQ(rand() & 0xff, expected[GetParam().blocks]) << "one draw per block, no more";
}

// A count that is not a whole number of blocks is rounded up.
INSTANTIATE_TEST_SUITE_P(Counts, Grow,
                         testing::Values(Growth{0, 0, 0}, Growth{1024, 0, 1}, Growth{3072, 0, 3},
                                         Growth{1, 0, 1}, Growth{1023, 0, 1}, Growth{1025, 0, 2},
                                         Growth{3584, 0, 4}));

INSTANTIATE_TEST_SUITE_P(BlockSizes, Grow,
                         testing::Values(Growth{0, 4096, 0}, Growth{3072, 1024, 3},
                                         Growth{4096, 4096, 1}, Growth{12288, 4096, 3},
                                         Growth{12289, 4096, 4}, Growth{10000, 4096, 3},
                                         Growth{1, 131072, 1}, Growth{262144, 131072, 2},
                                         Growth{5, 1, 5}, Growth{7, 3, 3},
                                         Growth{2097152, 1048576, 2}, Growth{1048577, 1048576, 2}));

TEST(Grow, ABlockSizeOfZeroObtainsNothing) {
    const std::vector<int> expected = draws(7, 1);
    {
        const Watch watch;
        clean(4096, 0);
        dirty(4096, 0);
    }
    EXPECT_EQ(allocations.calls, 0);
    EXPECT_EQ(rand() & 0xff, expected[0]);
}

TEST(Grow, CleanGoesOnPastAFailedAllocation) {
    {
        Watch watch(1);
        clean(3072);
    }
    EXPECT_EQ(allocations.calls, 3);
    EXPECT_EQ(allocations.blocks[1], nullptr);
}

// The forms with a block size say how many blocks they could not obtain.
TEST(Grow, BlockFormsCountTheBlocksNotObtained) {
    using Form = std::uint64_t (*)(std::uint64_t, std::uint64_t);
    for (const Form grow : {Form{clean}, Form{dirty}}) {
        {
            Watch watch(2, 4096);
            EXPECT_EQ(grow(16384, 4096), 1u);
        }
        EXPECT_EQ(allocations.calls, 4);
        EXPECT_EQ(allocations.blocks[2], nullptr);
    }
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
