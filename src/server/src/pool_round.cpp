#include <server/pool_round.hpp>

#include <algorithm>
#include <utility>

namespace media::remoting {

pool_round::~pool_round()
{
    run_pending();
}

void pool_round::run(const joiner& join, std::function<void()> rest)
{
    // The rest's place is made before the piece joins: a piece that joined
    // and could not wait would leave its share of the group unreported.
    bool room = waiting_.size() < waiting_.capacity();
    if (join && !room) {
        try {
            waiting_.reserve(std::max<std::size_t>(8, 2 * waiting_.capacity()));
            room = true;
        } catch (...) {
            // Without it, the piece runs alone.
        }
    }
    if (join && room && join(*this)) {
        waiting_.push_back(std::move(rest));
        return;
    }
    run_pending();
    rest();
}

void pool_round::run_pending()
{
    const auto group = std::exchange(group_, nullptr);
    std::vector<std::function<void()>> rests;
    rests.swap(waiting_);
    if (group) group->run();
    for (auto& rest : rests) rest();
    // The room stays for the pieces to come: a piece that opens a group
    // runs the one before it after its place was made.
    rests.clear();
    if (waiting_.empty()) waiting_.swap(rests);
}

void pool_round::open(std::shared_ptr<pool_group> group)
{
    run_pending();
    group_ = std::move(group);
}

}  // namespace media::remoting
