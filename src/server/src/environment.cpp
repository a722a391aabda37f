/*
 * Holds the process-wide environment: the main log, the parsed settings, the version identity and
 * the exit code. create_environment builds and configures it on the first call, and its result
 * tells the caller whether to go on. Other code then reaches it through instance() or main_log(),
 * until destroy_environment takes it out and hands back the exit code. The system layer has to
 * exist before the first creation.
 */
#include <server/environment.hpp>

#include <server/global_ptr.hpp>
#include <server/options.hpp>
#include <server/system_layer.hpp>

namespace media::remoting {

namespace {

global_ptr<environment>& the_environment()
{
    // Allocated and not deleted, so no static destructor runs at exit and late callers still find
    // a live holder.
    static auto* holder = new global_ptr<environment>;
    return *holder;
}

}  // namespace

environment::~environment()
{
    CUTL_LOG(log, cutl::log_level::info) << "terminate";
}

std::shared_ptr<environment> environment::instance()
{
    return the_environment().get();
}

std::shared_ptr<cutl::log_channel> main_log()
{
    const auto env = environment::instance();
    return env ? env->log : nullptr;
}

void environment::configure(const system_layer& system, std::shared_ptr<cutl::log_channel> channel,
                            const std::vector<cutl::dual_string>& arguments)
{
    log = std::move(channel);
    // Before log_startup, which prints the version numbers stored here.
    identity(system);
    log_startup(system);
    if (!parse_options(settings, *this, arguments) && !answered_help_or_version()) exit_code = 1;
}

void environment::identity(const system_layer& system)
{
    version_numbers = system.version.numbers;
    identity_text = "Zandor/" + std::to_string(version_numbers[0]) + "." + std::to_string(version_numbers[1]);
}

void environment::log_startup(const system_layer& system)
{
    const auto& version = system.version;
    CUTL_LOG(log, cutl::log_level::info) << version.lookup("FileDescription").value.narrow << " - "
                                         << version_info::to_text(version_numbers, '.');
    CUTL_LOG(log, cutl::log_level::info) << version.lookup("LegalCopyright").value.narrow;
    CUTL_LOG(log, cutl::log_level::info) << "Running from: " << quoted_path(system.executable_directory.string());
}

server_config environment::make_server_config() const
{
    server_config config;
    config.identity = identity_text;
    config.address = settings.address;
    config.port = std::to_string(settings.port);
    config.http_threads = static_cast<std::uint32_t>(settings.http_threads);  // 1 to 64 once accepted
    config.allow_origin = settings.allow_origin;
    return config;
}

std::string quoted_path(const std::string& path)
{
    std::string text;
    text.reserve(path.size() + 2);
    text.push_back('"');
    for (const char c : path) {
        // An ampersand goes before each quote or ampersand, so a&b becomes "a&&b" and an inner
        // quote can't be taken for the closing one.
        if (c == '"' || c == '&') text.push_back('&');
        text.push_back(c);
    }
    text.push_back('"');
    return text;
}

bool create_environment(int argc, char** argv)
{
    std::vector<cutl::dual_string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");

    auto env = the_environment().get();
    if (!env) {
        env = std::make_shared<environment>();
        // Published before configure runs, so code called from there already finds it through
        // instance().
        the_environment().set(env);
        const auto system = system_layer::instance();
        if (!system) throw std::logic_error("the environment needs the system layer");
        auto channel = cutl::log_channel::create(system->log_directory, "main");
        env->configure(*system, std::move(channel), arguments);
    }
    // Also false after help or version was answered, though that alone leaves the exit code
    // unchanged; a later call ignores its arguments and reports the same state.
    return env->exit_code == 0 && !env->answered_help_or_version();
}

int destroy_environment()
{
    auto env = the_environment().take();
    return env ? env->exit_code : 0;
}

}  // namespace media::remoting
