// Opening a catalog while an allocation fails (ceiling.hpp): a refused open
// leaves nothing registered, and the next open of the folder answers a
// catalog that its catid finds.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <cutl/heap.hpp>
#include <cutl/log_channel.hpp>
#include <mediacat/engine.hpp>
#include <mediacat/mediacat.hpp>

#include "ceiling.hpp"
#include "temp_dir.hpp"

namespace {

namespace mc = media::cataloging;
using zandor_test::ceiling;

TEST(catalog_alloc_failure, a_refused_open_leaves_the_folder_to_open_whole)
{
    zandor_test::temp_dir dir;
    ASSERT_TRUE(mc::initialize(dir.path(), cutl::log_channel::create(dir.path(), "main")));
    // Declared after dir, so it is destroyed first: the engine shuts down while its folder still
    // exists.
    struct released {
        ~released() { mc::shutdown(); }
    } shut_down;
    const auto engine = mc::engine::instance();
    const auto open = [&] { return engine->open_catalog(dir / "catalog", true, dir.path(), "t", mc::layout_default); };
    const auto close = [&](const mc::catalog_ptr& opened) {
        bool pending = false;
        engine->close_catalog(opened->catid(), mc::close_catalog_bound, pending);
    };

    // A count of 0 refuses nothing: this run only measures how many allocations an open makes on
    // this thread, and the loop then fails each of them in turn.
    ceiling::fail_at(0);
    auto counted = open();
    ceiling::disarm();
    const std::uint64_t made = ceiling::made;
    close(counted);
    counted.reset();
    ASSERT_GT(made, 20u);
    for (std::uint64_t nth = 1; nth <= made; ++nth) {
        mc::catalog_ptr opened;
        ceiling::fail_at(nth);
        try {
            opened = open();
        } catch (const std::exception& e) {
            // Disarmed before the expectation, whose message may allocate too.
            ceiling::disarm();
            EXPECT_TRUE(cutl::out_of_memory(e)) << e.what() << " at allocation " << nth;
        }
        ceiling::disarm();
        // An open may get past the refused allocation and return a catalog. Only a refused one is
        // repeated, now with memory, and must succeed in the same folder.
        if (!opened) opened = open();
        EXPECT_EQ(engine->find_catalog(opened->catid()).get(), opened.get()) << "at allocation " << nth;
        close(opened);
        // Stops at the first count that fails, since later rounds reuse the same folder and
        // engine.
        ASSERT_FALSE(testing::Test::HasFailure()) << "at allocation " << nth;
    }
}

}  // namespace
