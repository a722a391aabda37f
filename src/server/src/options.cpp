/*
 * Turns the program's arguments and an optional configuration file into checked settings. The
 * describe functions bind each option that takes a value to a field of server_settings, so the
 * library's notify writes straight into the settings. parse_options stores the command line first
 * and the file second, then validates and logs the outcome; it returns false for bad input as well
 * as for help and version, which two flags in the settings tell apart. parse_system_options is a
 * separate pass that reads logdir alone into the system layer and throws on failure.
 */
#include <server/options.hpp>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include <server/environment.hpp>
#include <server/system_layer.hpp>

namespace media::remoting {

namespace po = boost::program_options;

namespace {

constexpr unsigned line_length = 80;
constexpr unsigned min_description_width = 40;

// Blanks go first and quotes second, so blanks inside the quotes stay. A text of blanks alone or
// of quotes alone comes out empty, which parse_options refuses for the config path.
void trim_path_text(std::string& text)
{
    boost::algorithm::trim(text);
    boost::algorithm::trim_if(text, boost::algorithm::is_any_of("\"'"));
}

// The option library refuses "--name=" with nothing after the sign, while
// "--silent=" must turn silent mode on and "--name=" must give the default
// name. Such a token becomes the option and an empty value of its own;
// options that take no value keep the token, and with it the library's
// message.
std::vector<std::string> split_empty_values(std::vector<std::string> args, const po::options_description& all)
{
    std::vector<std::string> out;
    out.reserve(args.size() + 2);
    for (auto& arg : args) {
        // More than 3 characters means a name of at least one after the dashes, and the sign must
        // be the first as well as the last: --name= qualifies, while --name=a= keeps its token,
        // since its value is a=.
        if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=' &&
            arg.find('=') == arg.size() - 1) {
            // For --name=, 7 characters long, this takes 4 from position 2: name.
            const std::string name = arg.substr(2, arg.size() - 3);
            const po::option_description* d = nullptr;
            try {
                // The true allows shortened names, as the library's parser does by default, so
                // --sil= is split just as --silent= is.
                d = all.find_nothrow(name, true);
            } catch (const std::exception&) {
                d = nullptr;  // ambiguous: the library reports it
            }
            if (d != nullptr && d->semantic()->max_tokens() > 0) {
                out.push_back("--" + name);
                out.emplace_back();
                continue;
            }
        }
        out.push_back(std::move(arg));
    }
    return out;
}

// Starts at 1 because the first argument is the program itself, which parse_options reads on its
// own. An empty list gives an empty result.
std::vector<std::string> narrow_arguments(const std::vector<cutl::dual_string>& arguments)
{
    std::vector<std::string> args;
    for (std::size_t i = 1; i < arguments.size(); ++i) args.push_back(arguments[i].narrow);
    return args;
}

// What --help tells besides the options.
constexpr const char* help_notes =
    "The logs go to the folder --logdir names, else to\n"
    "$XDG_STATE_HOME/Tolvan/log/Zandor, else to ~/.local/state/Tolvan/log/Zandor.\n"
    "\n"
    "A configuration file (--config) holds one configuration option a line as\n"
    "key=value, without the dashes (port=9000); lines that begin with # are\n"
    "comments. The file may not set help, version, silent, config or logdir, and\n"
    "an option given on the command line wins over the file.\n";

// "invalid <option> value <value>: at least <least>" (or "at most <most>");
// empty for a value within the bounds.
template <typename T>
std::string outside_bounds(std::string_view option, T value, T least, T most = std::numeric_limits<T>::max())
{
    // Both bounds are inclusive, and a caller without an upper limit leaves most at the type's
    // maximum. Port 70000 with the bounds 0 and 65535 gives: invalid port value 70000: at most
    // 65535.
    if (value >= least && value <= most) return {};
    return "invalid " + std::string(option) + " value " + std::to_string(value) + ": " +
           (value < least ? "at least " + std::to_string(least) : "at most " + std::to_string(most));
}

// The result serves both the parser and the help listing. add copies the groups, so the local ones
// may go, but the options keep pointers into settings, which must outlive available.
void build_available(server_settings& settings, po::options_description& available)
{
    po::options_description command_line("command line options", line_length, min_description_width);
    describe_command_line_options(settings, command_line);
    po::options_description configuration("configuration options", line_length, min_description_width);
    describe_configuration_options(settings, configuration);
    available.add(command_line).add(configuration);
}

}  // namespace

// config and logdir have no default, so counting them in the variables map tells whether they were
// given. silent has one and is therefore in the map after every parse.
po::options_description& describe_command_line_options(server_settings& settings, po::options_description& d)
{
    d.add_options()
        ("help", "show available options")
        ("version", "print version and exit")
        ("silent", po::value<bool>(&settings.silent)->default_value(settings.silent),
         "1, true, yes, on or empty (--silent=): no banner on standard output; errors still go to standard "
         "error")
        ("config", po::value<std::string>(&settings.config), "configuration file path")
        ("logdir", po::value<std::string>(&settings.logdir), "log directory path");
    return d;
}

// These are the options a configuration file may hold, since parse_options gives the file parser
// this group alone. A default is the field's value at the time of the call, so the settings must
// carry their defaults before they get here. allow_origin is composing: origins from the command
// line and from the file add up, where for the other options one source wins.
void describe_configuration_options(server_settings& settings, po::options_description& d)
{
    d.add_options()
        ("name", po::value<std::string>(&settings.name)->default_value(settings.name),
         "instance name, which names the control socket TolvanZandor.<name>.sock (#pid: the process id)")
        ("address", po::value<std::string>(&settings.address)->default_value(settings.address), "listening address")
        ("port", po::value<std::int32_t>(&settings.port)->default_value(settings.port),
         "TCP port number (0: one the system chooses)")
        ("http_threads", po::value<std::int64_t>(&settings.http_threads)->default_value(settings.http_threads),
         "number of http threads (1 to 64)")
        ("max_image_area", po::value<std::int64_t>(&settings.max_image_area)->default_value(settings.max_image_area),
         "image area limit in pixels, width times height (at least 16000000)")
        ("max_file_size", po::value<std::int64_t>(&settings.max_file_size)->default_value(settings.max_file_size),
         "file size limit in bytes (at least 64000000)")
        ("thumbnail_size", po::value<std::int64_t>(&settings.thumbnail_size)->default_value(settings.thumbnail_size),
         "default thumbnail size in pixels, the side of its square (at least 32)")
        ("preview_size", po::value<std::int64_t>(&settings.preview_size)->default_value(settings.preview_size),
         "default preview size in pixels, the side of its square (at least 128)")
        ("optimize_size", po::value<std::int64_t>(&settings.optimize_size)->default_value(settings.optimize_size),
         "default optimize box side in pixels (at least 256)")
        ("allow_origin", po::value<std::vector<std::string>>(&settings.allow_origin)->composing(),
         "a browser origin allowed besides the loopback pages of the service's user, as http://host[:port] or "
         "https://host[:port] (repeatable); a loopback origin named so is allowed whoever serves it");
}

// Returns true only when start-up may go on with validated settings. An error outranks help, and
// help outranks version: --help together with a port that is no number prints the usage error and
// no listing.
bool parse_options(server_settings& settings, environment& env, const std::vector<cutl::dual_string>& arguments)
{
    po::options_description available("available options", line_length, min_description_width);
    build_available(settings, available);
    po::options_description configuration("configuration options", line_length, min_description_width);
    describe_configuration_options(settings, configuration);

    if (!arguments.empty() && !arguments[0].narrow.empty()) settings.program = arguments[0].narrow;
    std::string error;
    bool help = false;
    bool version = false;
    try {
        po::variables_map vm;
        const auto args = split_empty_values(narrow_arguments(arguments), available);
        // Stored before the file, because the library keeps the first value stored unless that was
        // only a default. With --port=8000 here and port=9000 in the file, 8000 stays; without the
        // argument, 9000 replaces the default.
        po::store(po::command_line_parser(args).options(available).run(), vm);
        // Needed this early because settings.config holds the path only once notify has written
        // it.
        po::notify(vm);
        help = vm.count("help") != 0;
        version = vm.count("version") != 0;

        trim_path_text(settings.config);
        if (vm.count("config") != 0) {
            // Either would start the service with every option at its default.
            if (settings.config.empty()) throw std::runtime_error("invalid config value: empty");
            // A check that fails, as for a path that does not exist, counts as no directory;
            // opening the file below then reports the reason.
            std::error_code ignored;
            if (std::filesystem::is_directory(settings.config, ignored))
                throw std::runtime_error("cannot open config file: " + settings.config + ": " +
                                         std::make_error_code(std::errc::is_a_directory).message());
            // Cleared so that a reason read after a failed open is not left over from an earlier
            // call. If the open sets none, the message goes without.
            errno = 0;
            std::ifstream file(settings.config);
            if (!file) {
                // Copied at once, since building the message may change errno.
                const int reason = errno;
                throw std::runtime_error("cannot open config file: " + settings.config +
                                         (reason != 0 ? ": " + std::generic_category().message(reason) : ""));
            }
            // The false makes an unknown key an error, so a file that names logdir or help fails
            // here instead of being passed over.
            po::store(po::parse_config_file(file, configuration, false), vm);
            po::notify(vm);  // writes every field again, the config path too
            trim_path_text(settings.config);
        }
    } catch (const std::exception& e) {
        error = e.what();
        // The text doubles as the failure flag below, so an exception without one must still leave
        // something in it.
        if (error.empty()) error = "invalid options";
    }

    if (!error.empty()) {
        print_usage_error(env, error);
        return false;
    }
    if (help) {
        settings.help = true;
        std::cout << available << '\n' << help_notes << std::flush;
        return false;
    }
    if (version) {
        settings.version = true;
        std::cout << version_info::to_text(env.version_numbers, '.') << std::endl;
        return false;
    }
    // Validation comes before logging because it replaces an empty or #pid name; the log then
    // shows the name in use.
    if (!validate_settings(settings, env)) return false;
    log_settings(settings, env);
    return true;
}

bool is_valid_origin(const std::string& origin)
{
    std::string_view rest(origin);
    if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else
        return false;
    std::string_view host = rest;
    std::string_view port;
    // The bracketed form for IPv6. In [::1]:8080 the closing bracket is at 4, the three characters
    // before it are checked, and what follows gives port 8080. Only the character set counts, so
    // the address need not be well formed; a bracket closing at 1 encloses nothing and is refused.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (const char c : rest.substr(1, close - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
        host = rest.substr(0, close + 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        // The first colon ends the host, so a second one lands in the port and fails the digit
        // check there: a:b:80 gives the port b:80.
        const auto colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty() || host.size() > 253) return false;
        for (const char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    }
    // At most five characters, all digits, reach std::stoul, so it can neither overflow nor throw;
    // 65536 is left for the last comparison to refuse. A missing port is valid.
    if (port.size() > 5) return false;
    for (const char c : port)
        if (c < '0' || c > '9') return false;
    return port.empty() || std::stoul(std::string(port)) <= 65535;
}

// May change settings.name: empty or #pid becomes the process id in decimal. The checks go on
// after a failure, yet one usage error is printed at the end, whatever the number of bad values.
bool validate_settings(server_settings& settings, environment& env)
{
    std::string message;
    // The first reason found is the one told.
    const auto refuse = [&message](const std::string& reason) {
        // outside_bounds gives an empty text for a good value, and storing that changes nothing,
        // so its result can be passed in unchecked.
        if (message.empty()) message = reason;
    };
    refuse(outside_bounds("port", settings.port, 0, 65535));
    if (settings.name.empty() || settings.name == "#pid")
        settings.name = std::to_string(::getpid());
    else if (settings.name.size() > 320)
        refuse("invalid instance name: at most 320 bytes");
    else if (!control_socket_fits(settings.name))
        // Refused here rather than by a failing start-up later.
        refuse("invalid instance name: too long for a control socket path");
    // The three sizes in pixels must fit an unsigned 32-bit integer: 4294967295 passes and
    // 4294967296 is refused. The image area and the file size have no such upper limit.
    constexpr std::int64_t most_pixels = std::numeric_limits<std::uint32_t>::max();
    refuse(outside_bounds<std::int64_t>("http_threads", settings.http_threads, 1, 64));
    refuse(outside_bounds<std::int64_t>("max_image_area", settings.max_image_area, 16000000));
    refuse(outside_bounds<std::int64_t>("max_file_size", settings.max_file_size, 64000000));
    refuse(outside_bounds<std::int64_t>("thumbnail_size", settings.thumbnail_size, 32, most_pixels));
    refuse(outside_bounds<std::int64_t>("preview_size", settings.preview_size, 128, most_pixels));
    refuse(outside_bounds<std::int64_t>("optimize_size", settings.optimize_size, 256, most_pixels));
    for (const auto& origin : settings.allow_origin)
        if (!is_valid_origin(origin))
            refuse("invalid allow_origin value " + origin + ": write it as http://host[:port] or https://host[:port]");
    if (message.empty()) return true;
    print_usage_error(env, message);
    return false;
}

// Whatever silent says: it hides the banner, never why the start failed.
void report_start_error(environment& env, const std::string& message)
{
    CUTL_LOG(env.log, cutl::log_level::error) << message;
    std::cerr << "error: " << message << std::endl;
}

// The error goes to the log and to standard error, the hint about --help to standard error alone.
void print_usage_error(environment& env, const std::string& message)
{
    report_start_error(env, message);
    // The whole listing would bury the one line that matters.
    std::cerr << "run " << env.settings.program << " --help for the options" << std::endl;
}

// One record for each option, in the form the command line takes. allow_origin gives a record for
// each origin, and none when the list is empty.
void log_settings(const server_settings& s, environment& env)
{
    const auto info = cutl::log_level::info;
    CUTL_LOG(env.log, info) << "--config=" << s.config;
    CUTL_LOG(env.log, info) << "--logdir=" << s.logdir;
    CUTL_LOG(env.log, info) << "--silent=" << (s.silent ? "true" : "false");
    CUTL_LOG(env.log, info) << "--name=" << s.name;
    CUTL_LOG(env.log, info) << "--address=" << s.address;
    CUTL_LOG(env.log, info) << "--port=" << s.port;
    CUTL_LOG(env.log, info) << "--http_threads=" << s.http_threads;
    CUTL_LOG(env.log, info) << "--max_image_area=" << s.max_image_area;
    CUTL_LOG(env.log, info) << "--max_file_size=" << s.max_file_size;
    CUTL_LOG(env.log, info) << "--thumbnail_size=" << s.thumbnail_size;
    CUTL_LOG(env.log, info) << "--preview_size=" << s.preview_size;
    CUTL_LOG(env.log, info) << "--optimize_size=" << s.optimize_size;
    for (const auto& origin : s.allow_origin) CUTL_LOG(env.log, info) << "--allow_origin=" << origin;
}

// Writes system.logdir only if the option is given. The error is already on standard error when
// the exception leaves, so a caller need not print it again.
void parse_system_options(system_layer& system, int argc, char** argv)
{
    std::string error;
    try {
        // These settings only back the full option list, from which split_empty_values learns
        // which options take a value; no argument is parsed into them.
        server_settings scratch;
        po::options_description available("available options", line_length, min_description_width);
        build_available(scratch, available);

        po::options_description group("command line options", line_length, min_description_width);
        group.add_options()("logdir", po::value<std::string>(&system.logdir), "log directory path");

        std::vector<std::string> args;
        // A null entry counts as an empty argument, since a string must not be built from a null
        // pointer.
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
        po::variables_map vm;
        // Only logdir is registered and other options pass unread, so a bad port, for instance,
        // does not fail here; parse_options is the one to report it.
        po::store(po::command_line_parser(split_empty_values(std::move(args), available))
                      .options(group)
                      .allow_unregistered()
                      .run(),
                  vm);
        po::notify(vm);
        trim_path_text(system.logdir);
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "invalid options";
    }
    if (!error.empty()) {
        std::cerr << "error: " << error << std::endl;
        throw std::runtime_error(error);
    }
}

}  // namespace media::remoting
