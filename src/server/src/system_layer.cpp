/*
 * Supplies the process-level pieces of a POSIX program: a shared system_layer holder, the
 * open-files limit, exit codes for signals, and the paths for logs and the control socket. Path
 * choice starts from environment variables and falls back to the user's home folder or a per-user
 * folder under /tmp. The socket check chains these steps: pick the runtime folder, build a file
 * name from the instance, then compare the joined length with what a Unix socket address holds.
 */
#include <server/system_layer.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include <crypto++/base64.h>
#include <crypto++/filters.h>

#include <server/global_ptr.hpp>

namespace media::remoting {

namespace fs = boost::filesystem;

namespace detail {
global_ptr<system_layer>& the_system_layer()
{
    // Allocated once and not deleted, so no destructor runs at exit and late callers still find a
    // live holder.
    static auto* holder = new global_ptr<system_layer>;
    return *holder;
}
}  // namespace detail

std::shared_ptr<system_layer> system_layer::instance()
{
    return detail::the_system_layer().get();
}

void destroy_system_layer()
{
    auto layer = detail::the_system_layer().take();
    if (layer) layer->close();
}

bool raise_open_files_limit() noexcept
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // The soft limit already equals the hard one, so there is nothing to raise.
    if (limit.rlim_cur == limit.rlim_max) return true;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int exit_code_of_signal(int signal_number) noexcept
{
    switch (signal_number) {
    case SIGINT: return 0;   // Ctrl-C
    case SIGQUIT: return 1;  // Ctrl-Break
    case SIGHUP: return 2;   // the terminal went away
    case SIGTERM: return 6;  // system shutdown
    default: return -1;
    }
}

namespace {

bool is_absolute_dir_variable(const char* value)
{
    return value != nullptr && value[0] == '/';
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, boost::system::error_code(error, boost::system::system_category()));
}

}  // namespace

// Accepts 1 to 200 ASCII letters, digits, dots, underscores or hyphens. Barring a leading dot
// rules out "." and "..", and barring the slash keeps the name a single path component.
bool is_safe_file_name(const std::string& name)
{
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void create_private_directories(const fs::path& path)
{
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        if (part == "/" || part.empty()) continue;
        struct stat st {};
        // stat follows links, so a link to a directory passes; existing directories keep their
        // mode.
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw_errno("create_directories", current, ENOTDIR);
            continue;
        }
        // EEXIST is tolerated because another process may create the directory after the stat
        // above.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("create_directories", current, errno);
    }
}

fs::path default_log_directory()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative value counts as unset. With HOME=/home/u and no state variable the result is
    // /home/u/.local/state/Tolvan/log/Zandor.
    if (is_absolute_dir_variable(state)) return fs::path(state) / "Tolvan" / "log" / "Zandor";
    const char* home = std::getenv("HOME");
    fs::path base;
    if (is_absolute_dir_variable(home)) {
        base = home;
    } else {
        const passwd* entry = ::getpwuid(::geteuid());
        if (entry == nullptr || entry->pw_dir == nullptr) throw std::runtime_error("cannot find the home folder");
        base = entry->pw_dir;
    }
    return base / ".local" / "state" / "Tolvan" / "log" / "Zandor";
}

void ensure_private_folder(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the folder " + folder.string());
    // In a shared /tmp another user may have made the folder first.
    struct stat st {};
    // lstat refuses a symbolic link planted under this name. Mode 0750 fails too, since 0750 & 077
    // leaves 050.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        throw std::runtime_error("the folder " + folder.string() + " is not a private folder of this user");
}

fs::path runtime_folder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (is_absolute_dir_variable(runtime)) {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return fs::path(runtime);
    }
    // Reached when the variable is unset, relative or names no directory; the call may therefore
    // create a folder.
    const fs::path folder = "/tmp/zandor-" + std::to_string(::geteuid());
    ensure_private_folder(folder);
    return folder;
}

std::string control_socket_name(const std::string& instance)
{
    std::string name = "TolvanZandor.";
    if (is_safe_file_name(instance)) {
        name += instance;
    } else {
        std::string encoded;
        // Passing true pumps all input during construction, so encoded is complete on the next
        // line; the source owns the encoder and sink. Instance "a/b" becomes "YS9i", without the
        // slash.
        CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(instance.data()), instance.size(),
                                      true, new CryptoPP::Base64URLEncoder(new CryptoPP::StringSink(encoded)));
        name += encoded;
    }
    name += ".sock";
    return name;
}

bool fits_socket_address(const fs::path& path)
{
    // Strictly less, which leaves one byte for the terminating null.
    return path.native().size() < sizeof(sockaddr_un::sun_path);
}

bool control_socket_fits(const std::string& instance)
{
    fs::path folder;
    try {
        folder = runtime_folder();
    } catch (const std::exception&) {
        return true;  // start-up reports the folder itself
    }
    return fits_socket_address(folder / control_socket_name(instance));
}

}  // namespace media::remoting
