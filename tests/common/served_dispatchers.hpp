#pragma once

#include <memory>

#include <gtest/gtest.h>

#include <cutl/log_channel.hpp>
#include <remoting/dispatch_tables.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/modules.hpp>
#include <server/rpc_dispatcher.hpp>

#include "temp_dir.hpp"

namespace zandor_test {

// The two dispatchers with the program's tables, and the engine, as the
// running service has them; the logs go to a folder of the test's own.
class served_dispatchers : public testing::Test {
protected:
    void SetUp() override
    {
        log = cutl::log_channel::create(dir.path(), "main");
        ASSERT_TRUE(media::cataloging::initialize(dir.path(), log));
        media::remoting::rpc_dispatcher::instance(log, media::remoting::rpc_methods());
        media::remoting::handler_dispatcher::instance(log, media::remoting::url_routes());
    }
    void TearDown() override
    {
        media::remoting::handler_dispatcher::release_instance();
        media::remoting::rpc_dispatcher::release_instance();
        media::cataloging::shutdown();
    }

    temp_dir dir;
    std::shared_ptr<cutl::log_channel> log;
};

}  // namespace zandor_test
