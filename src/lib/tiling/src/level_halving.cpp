/*
 * Shrinks an rgb24 bitmap to half size and keeps the weights that let uneven edges average
 * correctly. halve_rows averages plain 2 × 2 blocks in integers and leaves blocks at a ragged or
 * lone edge to weighted_pixel. It takes the coverage of its source, so a caller moves on with
 * halved only after the rows are made. Target row y reads only source rows 2y and 2y + 1, so
 * separate row ranges can run at the same time.
 */
#include "level_halving.hpp"

namespace media::tiling::detail {

// Width and height are those of the level being halved. An odd side leaves its last pixel
// unpaired, so its share carries over; an even side adds a full neighbour. From width 5 the last
// column stands for 1 at width 3, 1 at width 2, then 4 + 1 = 5 at width 1.
level_coverage level_coverage::halved(std::uint32_t width, std::uint32_t height) const noexcept
{
    return {full * 2, width % 2 != 0 ? last_column : full + last_column, height % 2 != 0 ? last_row : full + last_row};
}

namespace {

// One target pixel from up to 2 × 2 source pixels with the given weights; a
// second column or row of weight 0 is absent.
void weighted_pixel(const unsigned char* a, const unsigned char* b, double wx0, double wx1, double wy0, double wy1,
                    unsigned char* out) noexcept
{
    // Dividing by the weights in use leaves a lone pixel unchanged. Weights 4 and 1 on values 100
    // and 200 give 600 / 5 = 120.
    const double total = (wx0 + wx1) * (wy0 + wy1);
    for (int c = 0; c < 3; ++c) {
        double sum = wx0 * wy0 * a[c];
        // The weight tests also guard the reads: at weight 0 the neighbour may lie past the end of
        // the row.
        if (wx1 > 0) sum += wx1 * wy0 * a[c + 3];
        if (wy1 > 0) {
            sum += wx0 * wy1 * b[c];
            if (wx1 > 0) sum += wx1 * wy1 * b[c + 3];
        }
        out[c] = static_cast<unsigned char>(sum / total + 0.5);
    }
}

}  // namespace

void halve_rows(const bitmap_data& source, const level_coverage& coverage, const bitmap_data& target,
                std::uint32_t first, std::uint32_t end) noexcept
{
    const std::uint32_t sw = source.info.width;
    const std::uint32_t sh = source.info.height;
    const std::uint64_t ss = source.info.stride;
    const auto full = static_cast<double>(coverage.full);
    // Interior pairs weigh alike; only a pair that holds a ragged last column
    // or row needs weights.
    const bool ragged_column = sw % 2 == 0 && coverage.last_column != coverage.full;
    const bool ragged_row = sh % 2 == 0 && coverage.last_row != coverage.full;
    const std::uint32_t even_pairs = sw / 2 - (ragged_column ? 1 : 0);
    for (std::uint32_t y = first; y < end; ++y) {
        const std::uint64_t top = std::uint64_t{2} * y;
        const bool second_row = top + 1 < sh;
        const unsigned char* a = source.data + top * ss;
        // Without a second row b repeats a, which keeps the pointer inside the source; its weight
        // is then 0.
        const unsigned char* b = second_row ? a + ss : a;
        unsigned char* out = target.data + std::uint64_t{y} * target.info.stride;
        const double wy1 = !second_row ? 0 : top + 2 == sh ? static_cast<double>(coverage.last_row) : full;
        if (second_row && !(ragged_row && top + 2 == sh)) {
            for (std::uint32_t x = 0; x < even_pairs; ++x) {
                const unsigned char* p = a + 6 * std::uint64_t{x};
                const unsigned char* q = b + 6 * std::uint64_t{x};
                unsigned char* o = out + 3 * std::uint64_t{x};
                // Adding 2 before the shift rounds to nearest as weighted_pixel does: 1 + 2 + 2 +
                // 1 gives 8 >> 2 = 2.
                o[0] = static_cast<unsigned char>((p[0] + p[3] + q[0] + q[3] + 2) >> 2);
                o[1] = static_cast<unsigned char>((p[1] + p[4] + q[1] + q[4] + 2) >> 2);
                o[2] = static_cast<unsigned char>((p[2] + p[5] + q[2] + q[5] + 2) >> 2);
            }
        } else {
            for (std::uint32_t x = 0; x < even_pairs; ++x)
                weighted_pixel(a + 6 * std::uint64_t{x}, b + 6 * std::uint64_t{x}, full, full, full, wy1,
                               out + 3 * std::uint64_t{x});
        }
        // The last pair when ragged, or the lone last column of an odd width.
        for (std::uint32_t x = even_pairs; x < (sw + 1) / 2; ++x) {
            const std::uint64_t left = std::uint64_t{2} * x;
            const double wx1 = left + 1 >= sw ? 0 : left + 2 == sw ? static_cast<double>(coverage.last_column) : full;
            weighted_pixel(a + 3 * left, b + 3 * left, full, wx1, full, wy1, out + 3 * std::uint64_t{x});
        }
    }
}

}  // namespace media::tiling::detail
