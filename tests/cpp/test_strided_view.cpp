// Reads through StridedView must be exact for every layout NumPy can hand
// over: negative strides, strides that are not a multiple of the element
// size, and unaligned data.

#include "numpy_interop/strided_view.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using mirask::numpy::StridedView;

// Writes `values` into `bytes` at `offset`, `stride` bytes apart.
std::vector<char> scatter(const std::vector<double>& values, size_t offset, int64_t stride) {
    std::vector<char> bytes(offset + values.size() * static_cast<size_t>(stride) + 8);
    for (size_t i = 0; i < values.size(); ++i) {
        std::memcpy(bytes.data() + offset + i * static_cast<size_t>(stride), &values[i], 8);
    }
    return bytes;
}

TEST(StridedView, ReadsUnalignedDataWithOddStrides) {
    const std::vector<double> values = {1.5, -0.0, 3.25, 1e300};
    for (int64_t stride : {8, 9, 13, 16}) {
        std::vector<char> bytes = scatter(values, 3, stride);
        StridedView<double, 1> view{bytes.data() + 3, {values.size()}, {stride}};
        EXPECT_EQ(view.to_vector(), values) << "stride " << stride;
        EXPECT_EQ(view.is_contiguous(), stride == 8);
    }
}

TEST(StridedView, NegativeStrideWalksBackwards) {
    const std::vector<double> values = {1.0, 2.0, 3.0};
    StridedView<double, 1> view{reinterpret_cast<const char*>(&values[2]), {3}, {-8}};
    EXPECT_EQ(view.to_vector(), (std::vector<double>{3.0, 2.0, 1.0}));
}

TEST(StridedView, TwoDimensionalCopyIsLogicalRowMajor) {
    // A 2 x 3 matrix stored column by column (Fortran order).
    const std::vector<double> column_major = {1, 4, 2, 5, 3, 6};
    StridedView<double, 2> view{reinterpret_cast<const char*>(column_major.data()), {2, 3}, {8, 16}};
    EXPECT_FALSE(view.is_contiguous());
    EXPECT_EQ(view.to_vector(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(view(1, 2), 6.0);
}

TEST(StridedView, EmptyAndSingleRowViews) {
    StridedView<double, 2> empty{nullptr, {0, 4}, {32, 8}};
    EXPECT_TRUE(empty.to_vector().empty());
    // A dimension of extent 1 may carry any stride and is still contiguous.
    const std::vector<double> row = {7.0, 8.0};
    StridedView<double, 2> single{reinterpret_cast<const char*>(row.data()), {1, 2}, {12345, 8}};
    EXPECT_TRUE(single.is_contiguous());
    EXPECT_EQ(single.to_vector(), row);
}

TEST(StridedView, WithoutRepeatsKeepsOneIndexOfEachBroadcastDimension) {
    const std::vector<double> row = {1.0, 2.0, 3.0};
    const char* data = reinterpret_cast<const char*>(row.data());
    // A row broadcast to 2^40 rows, and one value broadcast to every cell.
    StridedView<double, 2> rows{data, {uint64_t{1} << 40, 3}, {0, 8}};
    EXPECT_EQ(rows.without_repeats().to_vector(), row);
    StridedView<double, 2> cells{data, {uint64_t{1} << 40, uint64_t{1} << 40}, {0, 0}};
    EXPECT_EQ(cells.without_repeats().to_vector(), (std::vector<double>{1.0}));
    // Strided dimensions and empty broadcast ones keep their extent.
    StridedView<double, 2> plain{data, {1, 3}, {24, 8}};
    EXPECT_EQ(plain.without_repeats().shape, plain.shape);
    StridedView<double, 1> empty{data, {0}, {0}};
    EXPECT_EQ(empty.without_repeats().size(), 0u);
}

}  // namespace
