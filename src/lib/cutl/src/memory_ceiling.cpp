/*
 * Works out how much more memory the process may take, from its address space limit and from the
 * cgroups it lives in. The cgroup folders with a limit are looked up once and their file names
 * kept; each later reading opens those files again for fresh figures, using buffers on the stack.
 * The smallest room among the cgroups counts. A last step turns these figures, with what the
 * pieces of work already hold and have mapped, into the room left for all pieces together.
 */
#include <cutl/memory_ceiling.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace cutl {

namespace {

// The start of a small file of the kernel's, read without allocating: the
// callers are asked while memory may have run out. Empty when it cannot be
// read.
template <std::size_t N>
std::string_view read_small(const char* path, char (&buffer)[N]) noexcept
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::size_t size = 0;
    // A read may return less than asked, so it goes on until the end or a full buffer; a longer
    // file is cut at N. The view returned points into the caller's buffer and lives only as long.
    while (size < N) {
        const ssize_t got = ::read(fd, buffer + size, N - size);
        if (got <= 0) break;
        size += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return {buffer, size};
}

std::string read_whole(const char* path)
{
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// The number at the start of text; false for none ("max", empty).
bool leading_number(std::string_view text, std::uint64_t& value) noexcept
{
    // Parsing stops at the first character that is no digit, so a trailing newline does no harm. A
    // number too large for 64 bits counts as none.
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    return failed == std::errc() && end != text.data();
}

// The value of a "name value" line of a memory.stat text.
bool stat_field(std::string_view stat, std::string_view name, std::uint64_t& value) noexcept
{
    for (std::size_t at = 0; at < stat.size();) {
        std::size_t end = stat.find('\n', at);
        if (end == std::string_view::npos) end = stat.size();
        const std::string_view line = stat.substr(at, end - at);
        // The space after the name must match too, or a longer name with the same beginning would
        // be taken for it.
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ' ')
            return leading_number(line.substr(name.size() + 1), value);
        at = end + 1;
    }
    return false;
}

// A field of mountinfo with its octal escapes (\040 for a space) undone.
std::string unescaped(std::string_view field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three
                // octal digits after it is copied as it stands.
                text += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

// The parts are views into text, which must outlive them. Separators side by side give empty
// parts, and an empty text gives one empty part, so callers check what they index.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

// The files of one limiting cgroup, named once.
struct cgroup_files {
    std::string max;
    std::string current;
    std::string stat;
};

// The first call allocates and later ones do not, which lets the ceilings be read when memory is
// short. Only the set of folders is fixed then; their limits are read anew each time. If the
// lookup throws, the list stays empty and no cgroup bounds the room.
const std::vector<cgroup_files>& own_cgroups() noexcept
{
    static const std::vector<cgroup_files> files = []() noexcept {
        std::vector<cgroup_files> found;
        try {
            for (const auto& folder : limiting_cgroups(read_whole("/proc/self/mountinfo"),
                                                       read_whole("/proc/self/cgroup")))
                found.push_back({(folder / "memory.max").string(), (folder / "memory.current").string(),
                                 (folder / "memory.stat").string()});
        } catch (...) {
            found.clear();
        }
        return found;
    }();
    return files;
}

// With a limit of 1000, 700 in use and 200 of that inactive file cache, the use counts as 500 and
// the room is 500. A limit or use that cannot be read means no bound; a use above the limit means
// no room.
std::uint64_t room_of(const cgroup_files& files) noexcept
{
    char text[64];
    std::uint64_t limit = 0;
    if (!leading_number(read_small(files.max.c_str(), text), limit)) return unbounded_bytes;
    std::uint64_t current = 0;
    if (!leading_number(read_small(files.current.c_str(), text), current)) return unbounded_bytes;
    char stat[8192];
    std::uint64_t inactive_file = 0;
    // The kernel can reclaim inactive file pages under pressure, so they are not counted as taken.
    if (stat_field(read_small(files.stat.c_str(), stat), "inactive_file", inactive_file))
        current -= std::min(current, inactive_file);
    return limit > current ? limit - current : 0;
}

}  // namespace

// Gives the folders, from the process's own cgroup up to the mount point, whose memory.max holds a
// number. Ancestors matter because a cgroup is bound by their limits too. The result is empty when
// the process has no v2 line or the hierarchy is not mounted.
std::vector<std::filesystem::path> limiting_cgroups(std::string_view mountinfo, std::string_view self_cgroup)
{
    // The process's place in the v2 hierarchy: the line "0::/path".
    std::string_view own;
    bool in_v2 = false;
    for (const std::string_view line : split(self_cgroup, '\n')) {
        if (line.substr(0, 3) == "0::") {
            own = line.substr(3);
            in_v2 = true;
        }
    }
    if (!in_v2) return {};
    // Where the v2 hierarchy is mounted, and which of its folders the mount
    // shows as its root (a container may see only its own).
    std::filesystem::path mount_point;
    std::string mount_root;
    for (const std::string_view line : split(mountinfo, '\n')) {
        // The number of optional fields before the dash varies, so the file system type is found
        // from the dash and the root and mount point by counting from the start.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto after = split(line.substr(dash + 3), ' ');
        if (after.empty() || after[0] != "cgroup2") continue;
        const auto before = split(line.substr(0, dash), ' ');
        if (before.size() < 5) continue;
        mount_root = unescaped(before[3]);
        mount_point = unescaped(before[4]);
        break;
    }
    if (mount_point.empty()) return {};
    std::string_view relative = own;
    if (mount_root != "/") {
        // With a mount root of /a, the path /a/b becomes /b. The slash test keeps /ab from passing
        // as a folder below /a.
        if (relative.substr(0, mount_root.size()) != mount_root ||
            (relative.size() > mount_root.size() && relative[mount_root.size()] != '/'))
            return {};
        relative.remove_prefix(mount_root.size());
    }
    std::filesystem::path folder = mount_point;
    // Joining an absolute path would replace the mount point altogether, so the leading slash is
    // taken off first.
    if (const auto below = std::filesystem::path(relative).relative_path(); !below.empty()) folder /= below;
    std::vector<std::filesystem::path> limiting;
    for (;;) {
        char text[64];
        std::uint64_t limit = 0;
        if (leading_number(read_small((folder / "memory.max").c_str(), text), limit)) limiting.push_back(folder);
        // The length test ends the climb even if the two paths are spelled differently and never
        // compare equal, so it cannot go on above the mount point.
        if (folder == mount_point || folder.native().size() <= mount_point.native().size()) break;
        folder = folder.parent_path();
    }
    return limiting;
}

// Reads the given folders afresh and takes the tightest; an empty list gives unbounded_bytes.
std::uint64_t cgroup_room(const std::vector<std::filesystem::path>& cgroups)
{
    std::uint64_t room = unbounded_bytes;
    for (const auto& folder : cgroups) {
        const cgroup_files files{(folder / "memory.max").string(), (folder / "memory.current").string(),
                                 (folder / "memory.stat").string()};
        room = std::min(room, room_of(files));
    }
    return room;
}

bool address_space_limited() noexcept
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

memory_ceilings read_memory_ceilings() noexcept
{
    memory_ceilings now;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) now.address_limit = limit.rlim_cur;
    // The process's size matters only beside a limit.
    char text[128];
    std::uint64_t pages = 0;
    if (now.address_limit != unbounded_bytes && leading_number(read_small("/proc/self/statm", text), pages))
        now.address_mapped = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    for (const cgroup_files& files : own_cgroups()) now.cgroup_room = std::min(now.cgroup_room, room_of(files));
    return now;
}

// With an address limit of 1000 and 600 mapped, 300 held and 200 of it mapped, the others take 400
// and leave 600. A cgroup room of 300 plus those 200 gives 500, the smaller; a margin of 100
// leaves 400.
std::uint64_t room_for_pieces(const memory_ceilings& now, std::uint64_t held, std::uint64_t mapped,
                              std::uint64_t margin) noexcept
{
    // What the pieces have mapped is theirs to use again; the rest of their
    // holds is still to come out of the room.
    const std::uint64_t theirs = std::min(held, mapped);
    std::uint64_t room = unbounded_bytes;
    if (now.address_limit != unbounded_bytes) {
        // The figures are taken at different moments, so the pieces' share may exceed the mapped
        // size; the clamp then gives zero instead of wrapping.
        const std::uint64_t others = now.address_mapped - std::min(now.address_mapped, theirs);
        room = now.address_limit > others ? now.address_limit - others : 0;
    }
    // The cgroup's room already leaves out what the pieces use, so their share is added back.
    if (now.cgroup_room != unbounded_bytes) room = std::min(room, now.cgroup_room + theirs);
    // No limit stays exactly unbounded_bytes, since taking the margin off would make it look like
    // a real bound.
    if (room == unbounded_bytes) return room;
    return room > margin ? room - margin : 0;
}

}  // namespace cutl
