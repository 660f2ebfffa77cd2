#include "readers/png_filters.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/cpu.h"

namespace {

// Every filter on random rows of every step a pixel can take, long and
// short ones (the tails), gives the same bytes with the vector loops as with
// the plain ones, which the PNG tests hold to an independent decoder.
TEST(PngFilters, VectorLoopsGiveThePlainOnesBytes) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const std::size_t step : {1, 2, 3, 4, 6, 8}) {
        for (const std::size_t pixels : {1, 2, 5, 8, 16, 17, 333}) {
            const std::size_t size = step * pixels;
            for (std::uint8_t filter = 0; filter <= 4; ++filter) {
                SCOPED_TRACE("step " + std::to_string(step) + ", " + std::to_string(pixels) + " pixels, filter " +
                             std::to_string(filter));
                // The room past the rows holds bytes that must stay as they are.
                std::vector<std::uint8_t> row(size + kFilterSlack), prior(size + kFilterSlack);
                for (auto& b : row) b = static_cast<std::uint8_t>(byte(random));
                for (auto& b : prior) b = static_cast<std::uint8_t>(byte(random));
                std::vector<std::uint8_t> plain = row;
#ifdef QIVCONV_X86
                vectorLevelLimit() = 0;
#endif
                ASSERT_TRUE(unfilterRow(filter, plain.data(), prior.data(), size, step));
#ifdef QIVCONV_X86
                for (const int level : {1, 2}) {
                    vectorLevelLimit() = level;
                    std::vector<std::uint8_t> vector = row;
                    ASSERT_TRUE(unfilterRow(filter, vector.data(), prior.data(), size, step));
                    EXPECT_EQ(vector, plain) << "vector level " << level;
                }
                vectorLevelLimit() = 2;
#endif
            }
        }
    }
    std::vector<std::uint8_t> row(4 + kFilterSlack), prior(4 + kFilterSlack);
    EXPECT_FALSE(unfilterRow(5, row.data(), prior.data(), 4, 4));
}

}  // namespace
