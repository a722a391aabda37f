#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

#include <server/version_info.hpp>

namespace media::remoting {

class environment;

// The process's contact with the system outside the network: paths, the
// exit request, the signals and the control socket that stands where the
// hidden window stood. One per process.
class system_layer {
public:
    system_layer() = default;
    system_layer(const system_layer&) = delete;
    system_layer& operator=(const system_layer&) = delete;
    virtual ~system_layer() = default;

    // A copy of the process-wide pointer; empty outside start-up and release.
    static std::shared_ptr<system_layer> instance();

    // Opens the control socket; false when it cannot be made.
    virtual bool create_window(const std::shared_ptr<environment>& env) = 0;
    // The message loop; returns when the process is asked to end and copies
    // the exit request into the environment.
    virtual void run() = 0;
    // From any thread: stores code and reason and, once the control socket
    // exists, makes the loop end in order. Throws std::bad_alloc when no
    // memory is left for that: the next request makes it then.
    virtual void request_exit(int code, const char* reason) = 0;
    virtual void initialize() = 0;
    virtual void close() = 0;

    // The exit request as one pair; code 0 and no reason until one is stored.
    std::pair<int, const char*> exit_request() const
    {
        std::lock_guard lock(exit_mutex_);
        return {exit_code_, exit_reason_};
    }

    version_info version;
    boost::filesystem::path executable_directory;
    boost::filesystem::path log_directory;
    std::string logdir;  // the option as given, empty when absent

    // Where the control socket's "port" request reads the listening port;
    // 0 until set or while there is no server.
    void set_port_source(std::function<unsigned()> source)
    {
        std::lock_guard lock(exit_mutex_);
        port_source_ = std::move(source);
    }
    unsigned listening_port() const
    {
        std::function<unsigned()> source;
        {
            std::lock_guard lock(exit_mutex_);
            source = port_source_;
        }
        return source ? source() : 0;
    }

    // Where a stop starts its bound: from the moment it is asked for, before
    // any of its own work, which may wait for ever (a store that never
    // opens), the process has that long before it ends with the code. Set
    // once at start-up; without it, a stop has no bound.
    void set_stop_bound(void (*bound)(int code) noexcept) noexcept { stop_bound_.store(bound); }
    void bound_the_stop(int code) const noexcept
    {
        if (const auto bound = stop_bound_.load()) bound(code);
    }

protected:
    void store_exit_request(int code, const char* reason)
    {
        std::lock_guard lock(exit_mutex_);
        exit_code_ = code;
        exit_reason_ = reason;
    }

private:
    mutable std::mutex exit_mutex_;
    int exit_code_ = 0;
    const char* exit_reason_ = nullptr;
    std::function<unsigned()> port_source_;
    std::atomic<void (*)(int) noexcept> stop_bound_{nullptr};
};

// Makes the Linux system layer, reads "logdir" and initialises it; failures
// raise exceptions. Does nothing when the layer exists.
bool create_system_layer(const version_info& version, int argc, char** argv);
void destroy_system_layer();

// Raises the soft limit of open files (often 1024) to the hard one, so that
// the connection bound and the files of the open catalogs and databases fit
// together; false when the system refuses.
bool raise_open_files_limit() noexcept;

// Signal numbers and the exit codes they stand for.
int exit_code_of_signal(int signal_number) noexcept;

// The folder for the control socket and the profile lock:
// $XDG_RUNTIME_DIR, else /tmp/zandor-<uid> made with mode 0700. Throws
// std::runtime_error when it cannot be made or is not safely ours.
boost::filesystem::path runtime_folder();
// Makes the folder with mode 0700 unless it exists; throws
// std::runtime_error unless it is then a folder (not a link) of this user
// that nobody else may enter.
void ensure_private_folder(const boost::filesystem::path& folder);
// Letters, digits, ".", "_" and "-", at most 200 bytes, not beginning with ".".
bool is_safe_file_name(const std::string& name);
// "TolvanZandor." + the instance name (Base64URL-encoded unless it is a
// safe file name) + ".sock".
std::string control_socket_name(const std::string& instance);
// True when the path fits in a Unix socket address.
bool fits_socket_address(const boost::filesystem::path& path);
// True when the instance's control socket path in the runtime folder fits
// in a socket address (also when the folder cannot be made: start-up then
// reports the folder).
bool control_socket_fits(const std::string& instance);
// The default log folder: $XDG_STATE_HOME/Tolvan/log/Zandor, else
// ~/.local/state/Tolvan/log/Zandor.
boost::filesystem::path default_log_directory();
// Creates the missing folders of the path with mode 0700; an existing
// folder is left as it is. Throws boost::filesystem::filesystem_error.
void create_private_directories(const boost::filesystem::path& path);

}  // namespace media::remoting
