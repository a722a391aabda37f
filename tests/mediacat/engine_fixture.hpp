#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <cutl/log_channel.hpp>
#include <mediacat/engine.hpp>
#include <mediacat/mediacat.hpp>
#include <mediacat/task.hpp>
#include <mediacat/task_manager.hpp>

#include "temp_dir.hpp"

namespace mediacat_test {

namespace mc = media::cataloging;

// The library started as the process starts it, with its own log folder and
// "main" channel; stopped afterwards.
class engine_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        main_ = cutl::log_channel::create(logs_.path(), "zt", "main");
        ASSERT_TRUE(mc::initialize(logs_.path(), main_));
        engine_ = mc::engine::instance();
        ASSERT_TRUE(engine_);
    }

    void TearDown() override
    {
        engine_.reset();
        mc::shutdown();
    }

    mc::catalog_ptr open(const std::string& path, bool persist = true, std::int32_t layout = mc::layout_default)
    {
        return engine_->open_catalog(path, persist, "", "zt", layout);
    }

    std::string work(const std::string& name) const { return work_ / name; }

    zandor_test::temp_dir logs_;
    zandor_test::temp_dir work_;
    std::shared_ptr<cutl::log_channel> main_;
    mc::engine_ptr engine_;
};

inline void write_file(const std::string& path, const std::string& content = "x")
{
    std::ofstream(path, std::ios::binary) << content;
}

// Polls until the condition holds; false when the time runs out first.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A task that holds its executor worker until the gate opens.
class gate_task : public mc::task {
public:
    explicit gate_task(std::shared_future<void> gate) : task(nullptr), gate_(std::move(gate)) {}
    void execute() override
    {
        started = true;
        gate_.wait();
    }
    std::atomic<bool> started{false};

private:
    std::shared_future<void> gate_;
};

// Occupies both workers of the executor that serves root tasks (or
// sub-tasks) of priority up to 50, so that what is submitted there meanwhile
// stays queued.
class executor_blocker {
public:
    executor_blocker(const std::shared_ptr<mc::task_manager>& manager, bool root,
                     std::int32_t priority = mc::default_priority)
        : gate_(open_.get_future().share())
    {
        for (auto& t : tasks_) {
            t = std::make_shared<gate_task>(gate_);
            if (root)
                manager->submit_root(t, priority);
            else
                manager->submit_sub(t, priority);
        }
        for (auto& t : tasks_) EXPECT_TRUE(eventually([&] { return t->started.load(); }));
    }
    ~executor_blocker() { release(); }
    void release()
    {
        if (released_) return;
        released_ = true;
        open_.set_value();
    }

private:
    std::promise<void> open_;
    std::shared_future<void> gate_;
    std::shared_ptr<gate_task> tasks_[mc::task_manager::worker_threads_per_executor];
    bool released_ = false;
};

}  // namespace mediacat_test
