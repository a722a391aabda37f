#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace media::remoting {

// Work that several pieces of a round share (one write to a database for
// several calls), done once before the rest of each of them.
class pool_group {
public:
    pool_group() = default;
    pool_group(const pool_group&) = delete;
    pool_group& operator=(const pool_group&) = delete;
    virtual ~pool_group() = default;

    // Lets no exception out: what fails is each piece's to report.
    virtual void run() noexcept = 0;
};

// One round of brief work that the pool runs in order (see pool_lane). A
// piece may join the round's pending group: its rest then waits until the
// group has run. A piece that does not join, the opening of another group
// and the end of the round run the pending group and the rests waiting for
// it first, so that every piece still ends in the round's order.
class pool_round {
public:
    // Decides whether a piece joins; a piece that joins has made or found
    // its group through pending and open.
    using joiner = std::function<bool(pool_round&)>;

    pool_round() = default;
    pool_round(const pool_round&) = delete;
    pool_round& operator=(const pool_round&) = delete;
    ~pool_round();

    // Runs rest now, after whatever waits, unless join takes the piece into
    // the pending group; rest then runs when the group has run.
    void run(const joiner& join, std::function<void()> rest);
    // Runs the pending group and the rests waiting for it.
    void run_pending();

    const std::shared_ptr<pool_group>& pending() const noexcept { return group_; }
    // Runs the pending group, then makes group the pending one.
    void open(std::shared_ptr<pool_group> group);

private:
    std::shared_ptr<pool_group> group_;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace media::remoting
