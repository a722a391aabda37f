#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace media::remoting {

// What the command line and the configuration file set.
struct server_settings {
    // The program as it was started (argv[0]), for the messages that tell
    // the user what to run.
    std::string program = "zandor";
    std::string config;
    std::string logdir;
    std::string name = "#pid";
    std::int32_t port = 8032;
    std::string address = "127.0.0.1";
    // Signed, as the option library would read "-1" into an unsigned number
    // as 4294967295; the range checks bound them.
    std::int64_t http_threads = 4;
    std::uint32_t worker_threads = 1;  // no option sets it
    bool silent = false;
    bool help = false;
    bool version = false;
    std::int64_t max_image_area = 100000000;
    std::int64_t max_file_size = 419430400;
    std::int64_t thumbnail_size = 200;
    std::int64_t preview_size = 1024;
    std::int64_t optimize_size = 4000;
    // Origins allowed besides the loopback ones (repeatable option).
    std::vector<std::string> allow_origin;
};

// What the HTTP server takes from the settings.
struct server_config {
    std::string identity;
    std::string address;
    std::string port;  // decimal
    std::uint32_t http_threads = 4;
    std::vector<std::string> allow_origin;
};

// Size limits that the workflows read; written once at start-up.
struct process_limits {
    static inline std::int64_t max_image_area = 100000000;
    static inline std::int64_t max_file_size = 419430400;
    static inline std::uint32_t thumbnail_size = 160;
    static inline std::uint32_t preview_size = 1024;
    static inline std::uint32_t optimize_size = 4000;
    static inline std::uint32_t quality = 96;
};

}  // namespace media::remoting
