/*
 * Checks that the engine, catalog and repository locks may be taken in that order, and that taking
 * them backwards, or starting a wait while holding one, ends the process with a message naming the
 * locks involved. The fatal cases are death tests, so the forbidden locking runs in a child
 * process and the test program itself goes on.
 */
#include <mutex>

#include <gtest/gtest.h>

#include <mediacat/lock_order.hpp>
#include <mediacat/lock_table.hpp>
#include <mediacat/media_item.hpp>

namespace {

namespace mc = media::cataloging;

using engine_mutex = mc::ranked_mutex<mc::lock_rank::engine>;
using catalog_mutex = mc::ranked_mutex<mc::lock_rank::catalog>;
using repository_mutex = mc::ranked_mutex<mc::lock_rank::repository>;

class LockOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef NDEBUG
        // A skip in SetUp keeps the test body from running, so a build without the checks does not
        // report the missing deaths as failures.
        GTEST_SKIP() << "the order is checked in debug builds only";
#endif
        // In this style the child starts the test program afresh instead of continuing from a bare
        // fork, so threads of the parent cannot disturb it.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(LockOrder, LocksTakenInOrderPassAndReleasedOnesNoLongerCount)
{
    engine_mutex engine;
    catalog_mutex catalog;
    repository_mutex repository;
    {
        std::lock_guard a(engine);
        std::lock_guard b(catalog);
        std::lock_guard c(repository);
    }
    {
        std::lock_guard c(repository);
    }
    // Passes only if releasing the repository lock above also took it off the held ones.
    std::lock_guard b(catalog);
    {
        std::lock_guard c(repository);
    }
}

TEST_F(LockOrder, AnEarlierLockTakenUnderALaterOneEndsTheProcessNamingBoth)
{
    EXPECT_DEATH(
        {
            repository_mutex repository;
            catalog_mutex catalog;
            std::lock_guard later(repository);
            std::lock_guard earlier(catalog);
        },
        "lock order: taking the catalog lock while holding the repository lock");
}

TEST_F(LockOrder, AWaitUnderALockEndsTheProcess)
{
    EXPECT_DEATH(
        {
            catalog_mutex catalog;
            std::lock_guard held(catalog);
            mc::lock_order::expect_none("waiting for a task");
        },
        "lock order: waiting for a task while holding the catalog lock");
    // An item's lock counts however it was taken.
    EXPECT_DEATH(
        {
            mc::lock_table table;
            const auto item = std::make_shared<mc::basic_media_item>(1, cutl::dual_string(), "file://v/1", "U",
                                                                     cutl::dual_string(), cutl::dual_string());
            mc::locked_record_ptr held;
            if (table.try_lock(item, true, held)) mc::lock_order::expect_none("waiting for a task");
        },
        "lock order: waiting for a task while holding the item lock");
}

}  // namespace
