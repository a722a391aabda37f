/*
 * Checks how output files replace earlier ones: which permissions the result has, what is synced
 * and when, what a killed process leaves behind, and which names count as temporary. The program's
 * fsync and fdatasync are defined here; while a sync_recorder lives, they note the path of each
 * synced descriptor in a list guarded by one mutex, then pass the call to the kernel. The
 * permission test drives several kinds of writer through one table of callables, so a further
 * writer is covered by adding an entry.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <cutl/file_copier.hpp>
#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <cutl/io/zip_archive.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/memory_buffer.hpp>

#include "temp_dir.hpp"

// Every fsync of the program passes through here, so that a test can see what
// was synced and in which state: the path an open descriptor has at the moment
// of its sync tells a temporary file from the renamed one.
namespace {

// Guards the flag and the list below, since a sync may come from a thread other than the test's.
std::mutex sync_mutex;
bool sync_recording = false;
std::vector<std::string> synced_paths;

// Asks the kernel through the descriptor's link in /proc, which follows a rename. readlink adds no
// terminating zero, so the string is built from the returned length; a failed lookup gives "?".
std::string path_of(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

// A definition in the program is found before the C library's. The call goes on by syscall, since
// calling fsync here would come back to this function. The path is taken before the sync, and the
// lock is released first so that a slow disk does not hold up other threads.
extern "C" int fsync(int fd)
{
    {
        std::lock_guard<std::mutex> lock(sync_mutex);
        if (sync_recording) synced_paths.push_back(path_of(fd));
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

// Recorded in the same list as fsync, so a test sees a sync whichever of the two calls a writer
// uses.
extern "C" int fdatasync(int fd)
{
    {
        std::lock_guard<std::mutex> lock(sync_mutex);
        if (sync_recording) synced_paths.push_back(path_of(fd));
    }
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

using cutl::io::windows::unbuffered::commit_mode;
using cutl::io::windows::unbuffered::file_writer;

// Records for as long as it lives. Two must not overlap: the constructor clears the shared list,
// and the first destructor ends recording for both.
class sync_recorder {
public:
    sync_recorder()
    {
        std::lock_guard<std::mutex> lock(sync_mutex);
        synced_paths.clear();
        sync_recording = true;
    }
    ~sync_recorder()
    {
        std::lock_guard<std::mutex> lock(sync_mutex);
        sync_recording = false;
    }
    std::vector<std::string> paths()
    {
        std::lock_guard<std::mutex> lock(sync_mutex);
        return synced_paths;
    }
};

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the permission bits together with setuid, setgid and sticky. A file that cannot be
// examined gives 0, which none of the expected modes equals.
unsigned mode_of(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

unsigned current_umask()
{
    // The mask can be read only by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process: a file created by another thread in between would get unmasked
    // permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// One way of writing a user's output over whatever lies at the target.
struct output_writer {
    const char* name;
    std::function<bool(const std::string& folder, const std::string& target)> write;
};

// Each entry writes its output to the target and reports success. The folder is there for the
// copier, which needs a source file beside the target.
std::vector<output_writer> output_writers()
{
    return {
        {"file writer",
         [](const std::string&, const std::string& target) {
             file_writer w;
             std::uint64_t done = 0;
             return w.open_replace(target).ok() && w.write("new", 3, done).ok() && w.commit().ok();
         }},
        {"memory buffer",
         [](const std::string&, const std::string& target) {
             cutl::memory_buffer b;
             b.append("new", 3);
             return b.save_to_file(target).ok();
         }},
        {"file copier",
         [](const std::string& folder, const std::string& target) {
             write_file(folder + "/source", "new");
             const auto copier = cutl::windows::make_unbuffered_file_copier(nullptr);
             return copier->run(std::make_shared<cutl::filecopy_context>(), folder + "/source", target).ok();
         }},
        {"zip archive",
         [](const std::string&, const std::string& target) {
             cutl::io::structured::zip_archive zip;
             zip.create(target);
             cutl::io::memory_reader data("new", 3);
             zip.add(cutl::dual_string("entry"), &data);
             zip.close();
             // Nothing above returns a result that is looked at, so the caller's check of the
             // target's content has to show whether the archive was written.
             return true;
         }},
    };
}

}  // namespace

TEST(FileReplacement, EveryWriterKeepsThePermissionsOfTheFileItReplaces)
{
    // What a newly created file gets: with a mask of 022, 0666 becomes 0644.
    const unsigned fresh = 0666 & ~current_umask();
    struct earlier {
        bool exists;
        unsigned mode;
        unsigned expected;
    };
    // An ordinary user cannot open a 0444 file for writing, so that row asks for a real
    // replacement and not for writing in place. The last row has no earlier file to take a mode
    // from.
    const earlier cases[] = {{true, 0640, 0640}, {true, 0604, 0604}, {true, 0444, 0444}, {false, 0, fresh}};
    for (const auto& writer : output_writers()) {
        for (const auto& c : cases) {
            zandor_test::temp_dir dir;
            const std::string target = dir / "photo.out";
            if (c.exists) {
                write_file(target, "earlier");
                ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
            }
            ASSERT_TRUE(writer.write(dir.path(), target)) << writer.name;
            // Compared with the old content and not with "new", because the zip writer leaves an
            // archive.
            EXPECT_NE(read_file(target), "earlier") << writer.name;
            EXPECT_EQ(mode_of(target), c.expected) << writer.name << " over " << std::oct << c.mode;
        }
    }
}

TEST(FileReplacement, DurableCommitSyncsTheFileBeforeItsRenameAndTheFolderAfter)
{
    zandor_test::temp_dir dir;
    const std::string target = dir / "original.jpg";
    write_file(target, "earlier");
    std::uint64_t done = 0;
    {
        sync_recorder syncs;
        file_writer w;
        ASSERT_TRUE(w.open_replace(target).ok());
        ASSERT_TRUE(w.write("copy", 4, done).ok());
        // Taken before the commit, which gives the file its final name.
        const std::string temp = w.temporary_path();
        ASSERT_TRUE(w.commit(commit_mode::durable).ok());
        // The file is synced under its temporary name, so the final name does not come to stand
        // for content that is not yet on disk. The folder follows, because the rename itself is an
        // entry in it.
        EXPECT_EQ(syncs.paths(), (std::vector<std::string>{temp, dir.path()}));
        EXPECT_EQ(read_file(target), "copy");
    }
    {
        sync_recorder syncs;
        file_writer w;
        ASSERT_TRUE(w.open_replace(target).ok());
        ASSERT_TRUE(w.write("thumbnail", 9, done).ok());
        ASSERT_TRUE(w.commit().ok());
        EXPECT_TRUE(syncs.paths().empty()) << "derived outputs are not waited for";
    }

    // The copier commits as its context asks.
    write_file(dir / "source", "source bytes");
    const auto copier = cutl::windows::make_unbuffered_file_copier(nullptr);
    for (const bool durable : {true, false}) {
        sync_recorder syncs;
        auto context = std::make_shared<cutl::filecopy_context>();
        context->durable = durable;
        ASSERT_TRUE(copier->run(context, dir / "source", target).ok());
        const auto paths = syncs.paths();
        if (durable) {
            ASSERT_EQ(paths.size(), 2u);
            // rfind with position 0 matches only at the start. The end of the temporary name is
            // not known here, so only its beginning is compared.
            EXPECT_EQ(paths[0].rfind(dir / ".original.jpg.", 0), 0u) << paths[0];
            EXPECT_EQ(paths[1], dir.path());
        } else {
            EXPECT_TRUE(paths.empty());
        }
        EXPECT_EQ(read_file(target), "source bytes");
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"original.jpg", "source"}));
}

TEST(FileReplacement, AProcessKilledWhileItWritesLeavesTheEarlierFileAndNothingElse)
{
    // Each writer is stopped by SIGKILL with its new content half written:
    // nothing can clean up after it, so nothing it made may have a name.
    const struct {
        const char* name;
        std::function<void(const std::string& target)> start;
    } writers[] = {
        {"file writer",
         [](const std::string& target) {
             // Static, so that the writer outlives this function. A local one would be destroyed
             // on return, before the kill, and could tidy up after itself.
             static file_writer w;
             std::uint64_t done = 0;
             if (w.open_replace(target).failed() || w.write("half", 4, done).failed()) ::_exit(2);
         }},
        {"zip archive",
         [](const std::string& target) {
             static cutl::io::structured::zip_archive zip;
             zip.create(target);
             cutl::io::memory_reader data("half", 4);
             zip.add(cutl::dual_string("entry"), &data);
         }},
    };
    for (const auto& writer : writers) {
        zandor_test::temp_dir dir;
        const std::string target = dir / "tiles.tfz";
        write_file(target, "earlier");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            writer.start(target);
            ::kill(::getpid(), SIGKILL);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Exit status 2 means the writer failed and 3 that the kill did not work. Either would
        // make the checks below meaningless, so the child must have died by the signal.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << writer.name << " " << status;
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"tiles.tfz"})) << writer.name;
        EXPECT_EQ(read_file(target), "earlier") << writer.name;
    }
}

TEST(FileReplacement, TemporaryNamesAreToldFromOtherNames)
{
    zandor_test::temp_dir dir;
    for (const char* target : {"50.jpg", "x", "catalog.db"}) {
        file_writer w;
        ASSERT_TRUE(w.open_replace(dir / target).ok());
        const std::string temp = w.temporary_path();
        const std::string name = temp.substr(temp.find_last_of('/') + 1);
        EXPECT_TRUE(cutl::io::windows::unbuffered::is_temporary_name(name)) << name;
        w.discard();
    }
    // The later names each miss the form by one detail: nothing between the dots, capital letters,
    // 13 or 11 characters at the end instead of 12, no leading dot, or a dash for the last dot.
    for (const char* other : {"50.jpg", ".50.jpg", ".hidden", "..0123456789ab", ".50.jpg.0123456789AB",
                              ".50.jpg.0123456789abc", ".50.jpg.0123456789a", "x.50.jpg.0123456789ab",
                              ".50.jpg-0123456789ab"})
        EXPECT_FALSE(cutl::io::windows::unbuffered::is_temporary_name(other)) << other;
}
