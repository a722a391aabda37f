// A page's load judged while memory runs out (ceiling.hpp): whatever
// allocation fails, the loads that come after it are judged, none waits for
// a lookup that nobody makes.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include <server/access_policy.hpp>
#include <server/socket_owner.hpp>

#include "ceiling.hpp"

namespace {

using namespace media::remoting;
using zandor_test::ceiling;

constexpr uid_t own_uid = 1000;

// The service's user listens everywhere.
class own_everywhere : public listener_lookup {
public:
    void owners(std::span<const endpoint> locals, std::span<listener_found> found) override
    {
        for (std::size_t i = 0; i < locals.size(); ++i) found[i] = {own_uid, listener_found::source::kernel};
    }
};

TEST(kept_listeners_alloc_failure, a_load_that_finds_no_memory_leaves_the_next_ones_judged)
{
    // A localhost origin asks for both loopback addresses in one lookup.
    for (std::uint64_t nth = 1;; ++nth) {
        const auto policy =
            std::make_shared<access_policy>("127.0.0.1", std::vector<std::string>{},
                                            origin_listeners{std::make_shared<own_everywhere>(), own_uid, 0});
        ceiling::fail_at(nth);
        try {
            (void)policy->origin_allowed("http://localhost:3000");
        } catch (const std::bad_alloc&) {
        }
        const bool swept = ceiling::made < nth;
        ceiling::disarm();
        // On a thread of its own, which keeps the policy: one that waits for
        // ever is left behind, the test failed.
        std::promise<bool> judged;
        auto answer = judged.get_future();
        std::thread([policy, judged = std::move(judged)]() mutable {
            judged.set_value(policy->origin_allowed("http://localhost:3000"));
        }).detach();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the load after the " << nth << "th allocation failed waits for ever";
        EXPECT_TRUE(answer.get()) << nth;
        if (swept) break;
    }
}

}  // namespace
