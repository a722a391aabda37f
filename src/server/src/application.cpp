#include <server/application.hpp>

#include <atomic>
#include <clocale>
#include <csignal>
#include <iostream>
#include <locale>
#include <system_error>

#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/locale/generator.hpp>
#include <boost/system/system_error.hpp>
#include <unicode/uclean.h>

#include <cutl/heap.hpp>
#include <cutl/memory_reserve.hpp>
#include <cutl/thread_stacks.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/imaging_components.hpp>

#include <server/access_policy.hpp>
#include <server/app_profile.hpp>
#include <server/environment.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/modules.hpp>
#include <server/rpc_dispatcher.hpp>
#include <server/rpc_properties.hpp>
#include <server/server.hpp>
#include <server/system_layer.hpp>

namespace media::remoting {

namespace {

bool startup_step_failed(const char* word)
{
    std::cerr << word << " initialization failed" << std::endl;
    return false;
}

// Memory that ran out, or the threads whose stacks are memory, with the
// system's words for it: true with `detail` set.
bool is_shortage(const std::exception& e, std::string& detail)
{
    if (!cutl::out_of_memory(e)) return false;
    if (const auto* failed = dynamic_cast<const std::system_error*>(&e))
        detail = failed->code().message();
    else if (const auto* failed_boost = dynamic_cast<const boost::system::system_error*>(&e))
        detail = failed_boost->code().message();
    else
        detail = e.what();
    return true;
}

// A stop may take this long at most: then the process ends as it is. A
// store that merges its tables, or a thread held inside a library, must not
// keep a stopping service for ever; leveldb's log has every write that was
// answered. An alarm, not a thread: the stop may come when memory is short.
constexpr unsigned longest_stop_seconds = 10;
volatile std::sig_atomic_t stop_exit_code = 0;

extern "C" void stop_took_too_long(int) noexcept
{
    static constexpr char line[] = "error: the stop did not end within 10 s: zandor ends now\n";
    (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    ::_exit(stop_exit_code);
}

// From now, the stop has longest_stop_seconds; the process then ends with
// the code. A stop asked for again keeps the bound of the first ask, ending
// with the last code, as the exit request keeps the last.
void bound_the_stop(int code) noexcept
{
    stop_exit_code = code;
    static std::atomic<bool> bounded{false};
    if (bounded.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = &stop_took_too_long;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGALRM, &action, nullptr) == 0) ::alarm(longest_stop_seconds);
}

// Printed whatever --silent says, as every reason a start fails.
void report_start_failure(const std::shared_ptr<environment>& env, const std::string& text)
{
    if (env) CUTL_LOG(env->log, cutl::log_level::error) << text;
    std::cerr << "error: " << text << std::endl;
}

constexpr char shortage_text[] = "not enough memory to start: ";

// en_US.UTF-8 when the system has it, else C.UTF-8.
void make_process_locale()
{
    const char* name = "C.UTF-8";
    if (locale_t probe = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", nullptr)) {
        ::freelocale(probe);
        name = "en_US.UTF-8";
    }
    boost::locale::generator generator;
    std::locale::global(generator(name));
}

}  // namespace

int zandor_main(int argc, char** argv, const handler_library& library,
                const media::wpd::api::backend_factory& devices)
{
    // Before any thread.
    cutl::share_heap();
    cutl::map_large_allocations();
    cutl::memory_reserve::lend_on_shortage();
    cutl::set_shortage_exit_code(startup_failed_exit_code);
    cutl::size_thread_stacks();
    application_result result;
    try {
        run_application(result, argc, argv, library, devices);
    } catch (const boost::exception& e) {
        result.error = boost::diagnostic_information(e);
    } catch (const std::exception& e) {
        result.error = e.what();
    } catch (...) {
        result.error = "Unknown exception.";
    }
    // ICU's caches go only after the locale that uses them.
    std::locale::global(std::locale::classic());
    u_cleanup();
    if (!result.error.empty()) {
        std::cerr << "error - " << result.error << std::endl;
        // An exception that left start-up or serving is a failure as well.
        if (result.exit_code == 0) result.exit_code = startup_failed_exit_code;
    }
    return result.exit_code;
}

void run_application(application_result& result, int argc, char** argv, const handler_library& library,
                     const media::wpd::api::backend_factory& devices)
{
    make_process_locale();
    // The HTTP threads write each request's log lines at its end; a crash
    // in the middle of one still leaves them in the log.
    cutl::log_batch::write_on_crash();
    bool startup_failed = true;
    bool initialized = false;
    try {
        initialized = initialize_application(argc, argv, library, devices);
    } catch (const std::exception& e) {
        // A start-up step that could not make its threads or buffers: what
        // was made is released below as after any failed step.
        std::string detail;
        if (!is_shortage(e, detail)) throw;
        report_start_failure(environment::instance(), shortage_text + detail);
    }
    if (initialized) {
        auto system = system_layer::instance();
        auto env = environment::instance();
        if (create_server(env)) {
            auto srv = server::instance();
            if (start_server(env, *srv)) {
                startup_failed = false;
                serve_until_exit(system, env, srv);
            }
        }
        destroy_server();
    } else if (const auto env = environment::instance(); env && env->answered_help_or_version()) {
        startup_failed = false;
    }
    const int code = release_application(library);
    // Options that were not accepted keep their code 1.
    result.exit_code = startup_failed && code == 0 ? startup_failed_exit_code : code;
}

bool initialize_application(int argc, char** argv, const handler_library& library,
                            const media::wpd::api::backend_factory& devices)
{
    if (!initialize_sqlite()) return startup_step_failed("sqlite");
    const version_info version = read_version_info(embedded_version_text);
    create_system_layer(version, argc, argv);
    const auto system = system_layer::instance();
    // Options that were not accepted have said why and how to ask for
    // help; the start-up's own line follows, as after any failed step.
    if (!create_environment(argc, argv)) {
        const auto env = environment::instance();
        if (env && !env->answered_help_or_version()) startup_step_failed("zandor");
        return false;
    }
    const auto env = environment::instance();
    if (!media::cataloging::initialize(system->log_directory, env->log, devices))
        return startup_step_failed("mediacat");
    if (!media::ldb::initialize(system->log_directory.string(), env->log)) return startup_step_failed("medialdb");

    process_limits::max_image_area = env->settings.max_image_area;
    process_limits::max_file_size = env->settings.max_file_size;
    // Each fits once the options are accepted.
    process_limits::thumbnail_size = static_cast<std::uint32_t>(env->settings.thumbnail_size);
    process_limits::preview_size = static_cast<std::uint32_t>(env->settings.preview_size);
    process_limits::optimize_size = static_cast<std::uint32_t>(env->settings.optimize_size);
    // The decoders refuse larger images before they allocate for them.
    media::decode_limits::max_image_area = process_limits::max_image_area;

    (void)app_profile_manager::instance();
    rpc_properties::create_instance();
    if (library.create_vocabulary) library.create_vocabulary();
    rpc_dispatcher::instance(env->log, library.methods ? library.methods() : std::vector<rpc_method>());
    handler_dispatcher::instance(env->log, library.routes ? library.routes() : std::vector<url_route>());

    system->set_port_source(&current_listening_port);
    system->set_stop_bound(&bound_the_stop);
    if (!system->create_window(env)) return startup_step_failed("frame");
    return true;
}

bool start_server(const std::shared_ptr<environment>& env, server& srv)
{
    try {
        srv.start();
        return true;
    } catch (const std::exception& e) {
        std::string detail;
        report_start_failure(env, is_shortage(e, detail) ? shortage_text + detail
                                                         : std::string("cannot start the server: ") + e.what());
        return false;
    }
}

void serve_until_exit(std::shared_ptr<system_layer>& system, std::shared_ptr<environment>& env,
                      std::shared_ptr<server>& srv)
{
    try {
        try {
            print_banner(*system, *env, *srv);
        } catch (const std::exception& e) {
            // Its lines are for the user; the service serves without them.
            if (!cutl::out_of_memory(e)) throw;
        }
        system->run();
        bound_the_stop(env->exit_code);
        srv->stop();
    } catch (const std::exception& e) {
        report_exception(*env, e);
        env->exit_code = -1;
    }
}

void print_banner(const system_layer& system, const environment& env, const server& srv)
{
    const auto& settings = env.settings;
    const std::string version = version_info::to_text(system.version.numbers, '.');
    if (!settings.silent) {
        std::cout << env.identity_text << " version " << version << "\n"
                  << system.version.lookup("LegalCopyright").value.narrow << "\n"
                  << "Instance name: " << settings.name << "\n";
    }
    CUTL_LOG(env.log, cutl::log_level::info) << "Instance name: " << settings.name;
    if (const auto& http = srv.http()) {
        const std::string where = address_port_text(http->address(), std::to_string(http->listening_port()));
        if (!settings.silent) std::cout << "Listening on: " << where << "\n" << "Press Ctrl-C to exit..." << "\n";
        CUTL_LOG(env.log, cutl::log_level::info) << "Listening on: " << where;
    }
    std::cout.flush();
}

void report_exception(const environment& env, const std::exception& e)
{
    CUTL_LOG(env.log, cutl::log_level::error) << "exception: " << e.what();
    std::cerr << "exception: " << e.what() << std::endl;
}

int release_application(const handler_library& library)
{
    media::ldb::shutdown();
    media::cataloging::shutdown();
    if (library.release_vocabulary) library.release_vocabulary();
    rpc_dispatcher::release_instance();
    rpc_properties::release_instance();
    handler_dispatcher::release_instance();
    app_profile_manager::release_instance();
    const int code = destroy_environment();
    destroy_system_layer();
    shutdown_sqlite();
    return code;
}

}  // namespace media::remoting
