#include <mediacat/procedure.hpp>

#include <thread>

#include <cutl/heap.hpp>
#include <cutl/log_channel.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/lock_order.hpp>

namespace media::cataloging {

bool wait_step_exceeds(std::chrono::steady_clock::time_point start, wait_bound bound)
{
    lock_order::expect_none("waiting for pending activity");
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + wait_step);
    return std::chrono::steady_clock::now() - start > bound;
}

// ---- progress_clock ----

void progress_clock::restart(clock::time_point now) noexcept
{
    next_ = 0;
    count_ = 0;
    last_ = now;
}

void progress_clock::lap(clock::time_point now) noexcept
{
    laps_[next_] = std::chrono::duration_cast<std::chrono::microseconds>(now - last_);
    last_ = now;
    next_ = (next_ + 1) % capacity;
    if (count_ < capacity) ++count_;
}

double progress_clock::throughput() const noexcept
{
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < count_; ++i) sum += laps_[i].count();
    const std::int64_t ms = sum / 1000;
    return ms <= 0 ? 0.0 : static_cast<double>(count_) / static_cast<double>(ms);
}

// ---- procedure ----

procedure::procedure(std::shared_ptr<catalog> owner, std::string name, std::string id)
    : catalog_(std::move(owner)), name_(std::move(name)), id_(std::move(id))
{
    if (catalog_) log_.store(catalog_->log_channel());
}

procedure::~procedure() = default;

std::shared_ptr<cutl::log_channel> procedure::log() const
{
    return log_.load();
}

void procedure::start()
{
    stop_ = false;
    do_start();
}

void procedure::cancel()
{
    stop_ = true;
    do_cancel();
}

void procedure::finished()
{
    if (catalog_) catalog_->procedure_finished(id_);
    running_ = false;
}

void procedure::wait_close(wait_bound bound, bool& pending)
{
    const auto start = std::chrono::steady_clock::now();
    while (running_) {
        if (wait_step_exceeds(start, bound) && running_) {
            pending = true;
            return;
        }
    }
    pending = false;
    do_close();
    // A listing of many entries or a long workflow leaves freed memory in
    // the arenas of the threads that made it; the process gives it back now
    // rather than keep it until they happen to reuse it.
    cutl::trim_heap();
    if (catalog_) catalog_->forget_procedure(id_);
    // A closed procedure writes nothing more; its catalog's channel must not
    // outlive the catalog because a client still holds the procedure.
    log_.store(nullptr);
}

}  // namespace media::cataloging
