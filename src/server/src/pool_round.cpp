#include <server/pool_round.hpp>

#include <utility>

namespace media::remoting {

pool_round::~pool_round()
{
    run_pending();
}

void pool_round::run(const joiner& join, std::function<void()> rest)
{
    if (join && join(*this)) {
        waiting_.push_back(std::move(rest));
        return;
    }
    run_pending();
    rest();
}

void pool_round::run_pending()
{
    const auto group = std::exchange(group_, nullptr);
    auto rests = std::exchange(waiting_, {});
    if (group) group->run();
    for (auto& rest : rests) rest();
}

void pool_round::open(std::shared_ptr<pool_group> group)
{
    run_pending();
    group_ = std::move(group);
}

}  // namespace media::remoting
