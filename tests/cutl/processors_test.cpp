/*
 * Checks that the processor count follows the affinity mask through narrow masks of one to three
 * processors, and equals the earlier count under a full-width request.
 */
#include <cutl/processors.hpp>

#include <gtest/gtest.h>

#include "restricted_affinity.hpp"

namespace {

TEST(UsableProcessors, CountsTheAffinityMaskNotTheMachine)
{
    for (const unsigned allowed : {1u, 2u, 3u}) {
        zandor_test::restricted_affinity mask(allowed);
        ASSERT_TRUE(mask.restricted());
        EXPECT_EQ(cutl::usable_processors(), mask.count()) << "of " << mask.before();
    }
    const zandor_test::restricted_affinity all(CPU_SETSIZE);
    EXPECT_EQ(cutl::usable_processors(), all.before());
}

}  // namespace
