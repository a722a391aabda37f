#include <server/server.hpp>

#include <ctime>
#include <exception>
#include <iostream>

#include <boost/asio/post.hpp>

#include <server/environment.hpp>
#include <server/global_ptr.hpp>
#include <server/log_purge.hpp>
#include <server/rpc_dispatcher.hpp>
#include <server/system_layer.hpp>

namespace media::remoting {

namespace {

global_ptr<server>& the_server()
{
    static auto* holder = new global_ptr<server>;
    return *holder;
}

}  // namespace

server::server(std::shared_ptr<environment> env) : env_(std::move(env)) {}

server::~server()
{
    // A server released without stop (the serving phase ended by an
    // exception) still has running threads, which must not outlive it.
    if (started_) stop();
    CUTL_LOG(env_ ? env_->log : nullptr, cutl::log_level::info) << "shutdown";
}

std::shared_ptr<server> server::instance() { return the_server().get(); }

void server::initialize()
{
    const auto log = env_ ? env_->log : nullptr;
    std::string text;
    bool failed = false;
    bool listening = false;  // the text says what failed
    try {
        if (!env_) throw std::logic_error("the server needs the environment");
        const server_config config = env_->make_server_config();
        http_ = std::make_shared<http_service>(shared_from_this(), log);
        // Bodies count where the calls made of them count.
        if (const auto calls = rpc_dispatcher::get()) http_->connection_options().bodies = calls->budget();
        const std::size_t worker_threads = env_->worker_threads();
        worker_ = std::make_shared<worker_service>(shared_from_this());
        http_->start(config);
        worker_->set_thread_count(worker_threads);
    } catch (const network_error& e) {
        failed = true;
        listening = true;
        text = e.what();
    } catch (const std::exception& e) {
        failed = true;
        text = e.what();
    } catch (...) {
        failed = true;
        text = "unknown exception";
    }
    if (!failed) return;
    CUTL_LOG(log, cutl::log_level::error) << "server initialization failed";
    CUTL_LOG(log, cutl::log_level::error) << text;
    // Printed in silent mode too: the process is about to end for it.
    if (listening)
        std::cerr << "error: " << text << std::endl;
    else
        std::cerr << "error: server initialization failed\n" << text << std::endl;
    initialization_failed_ = 1;
}

void server::start()
{
    CUTL_LOG(env_->log, cutl::log_level::info) << "start server";
    try {
        worker_->start_threads();
        if (const auto system = system_layer::instance())
            purge_ = log_purge_schedule::start(worker_->io_context(), system->log_directory, log_purge_interval,
                                               env_->log);
        http_->start_threads();
    } catch (...) {
        if (purge_) purge_->cancel();
        worker_->stop();
        worker_->join();
        throw;
    }
    started_ = true;
}

void server::stop()
{
    CUTL_LOG(env_ ? env_->log : nullptr, cutl::log_level::info) << "shutdown requested";
    if (http_) {
        http_->stop();
        http_->join();
    }
    // A pending round would keep the worker's threads.
    if (purge_) purge_->cancel();
    if (worker_) {
        worker_->stop();
        worker_->join();
    }
    started_ = false;
    http_.reset();
    purge_.reset();
    worker_.reset();
}

bool create_server(const std::shared_ptr<environment>& env)
{
    auto current = the_server().get();
    if (!current) {
        current = std::make_shared<server>(env);
        the_server().set(current);
        current->initialize();
    }
    return !current->initialization_failed();
}

void destroy_server()
{
    // The server goes here, on the calling thread, not inside the lock.
    auto last = the_server().take();
    last.reset();
}

unsigned current_listening_port()
{
    const auto s = the_server().get();
    return s ? s->listening_port() : 0;
}

}  // namespace media::remoting
