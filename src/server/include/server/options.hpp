#pragma once

#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>

#include <cutl/encoding.hpp>

#include <server/settings.hpp>

namespace media::remoting {

class environment;
class system_layer;

// "command line options": help, version, silent, config, logdir.
boost::program_options::options_description& describe_command_line_options(
    server_settings& settings, boost::program_options::options_description& description);
// "configuration options": the options the configuration file may set too.
void describe_configuration_options(server_settings& settings,
                                    boost::program_options::options_description& description);

// Reads the command line and the configuration file into the settings;
// true when the process may go on. Writes usage errors, help and version
// texts.
bool parse_options(server_settings& settings, environment& env, const std::vector<cutl::dual_string>& arguments);
bool validate_settings(server_settings& settings, environment& env);
// Why the start ends, to the main log and as "error: ..." to standard error.
void report_start_error(environment& env, const std::string& message);
// The same for options not accepted, and a line that points to --help.
void print_usage_error(environment& env, const std::string& message);
void log_settings(const server_settings& settings, environment& env);

// Reads only "logdir" into the system layer, before the log exists. Throws
// std::runtime_error with the library's text on a malformed "logdir".
void parse_system_options(system_layer& system, int argc, char** argv);

// True for an origin of the form http(s)://host[:port] with nothing after it.
bool is_valid_origin(const std::string& origin);

}  // namespace media::remoting
