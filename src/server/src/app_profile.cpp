/*
 * Keeps a JSON settings document that the programs of one user share by name through a POSIX
 * shared memory object. Fragments are parsed and merged into an in-memory RapidJSON document,
 * which is serialized to zero-terminated text at the start of the block. Each read or write of the
 * block happens under a lock made of an in-process turn and a flock on a separate file. The
 * manager at the end holds one process-wide instance, and get_profile merges the block's text into
 * the document before copying the result out.
 */
#include <server/app_profile.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <crypto++/base64.h>
#include <crypto++/filters.h>
#include <crypto++/sha.h>
#include <nlohmann/json.hpp>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cutl/encoding.hpp>

#include <server/global_ptr.hpp>
#include <server/system_layer.hpp>

namespace qel::configuration {

namespace {

constexpr std::size_t parse_stack_capacity = 1024;
// Iterative parsing keeps the nesting of the input off the call stack, and text with malformed
// UTF-8 is a parse error.
constexpr unsigned parse_flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

// Reads or writes the whole request, retrying short transfers and signals.
bool transfer_at(int fd, void* data, std::size_t size, bool writing)
{
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // The offset follows done, so a retry resumes where the last call stopped: after 4 of 10
        // bytes it asks for 6 at offset 4. The descriptor's own file position plays no part.
        const ssize_t n = writing ? ::pwrite(fd, p + done, size - done, static_cast<off_t>(done))
                                  : ::pread(fd, p + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero on a read means the object ends before the requested size, so a short object fails
        // instead of giving partial data.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Another user's object under our name could hand us a profile or read ours.
bool owned_by_this_user(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}

// Opens with open_file, then refuses what another user owns; -1 on failure.
template <class Open>
int open_own(Open&& open_file, const char* what)
{
    const int fd = open_file();
    if (fd < 0) {
        report_system_error(what);
        return -1;
    }
    if (!owned_by_this_user(fd)) {
        // The code is given explicitly because an owner mismatch is not a failed system call and
        // leaves no errno of its own.
        report_system_error(what, EACCES);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Settings::Settings() : document_(nullptr, parse_stack_capacity)
{
    // A new RapidJSON document is null, and merge accepts only an object as its target.
    document_.SetObject();
}

Settings::~Settings() = default;

void Settings::parse_fragment(const std::string& text)
{
    if (text.empty()) throw std::invalid_argument("The specified text is empty.");
    rapidjson::Document fragment;
    fragment.Parse<parse_flags>(text.data(), text.size());
    // Valid JSON that is an array or a plain value is refused too, before the document is touched.
    if (fragment.HasParseError() || !fragment.IsObject()) throw std::runtime_error("Invalid configuration fragment");
    merge(document_, fragment, document_.GetAllocator());
}

bool Settings::merge_text(const std::string& text) noexcept
{
    try {
        parse_fragment(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Merges recursively, with source winning: {"a":{"x":1},"b":2} merged with
// {"a":{"y":3},"b":{"z":4}} gives {"a":{"x":1,"y":3},"b":{"z":4}}. Only two objects are combined;
// any other pair is replaced whole, arrays included, and a null in source is stored as a value.
void Settings::merge(rapidjson::Value& target, rapidjson::Value& source, rapidjson::Document::AllocatorType& allocator)
{
    if (!source.IsObject()) throw std::invalid_argument("source");
    if (!target.IsObject()) throw std::invalid_argument("target");
    // Members are reached by index: RapidJSON's iterator comparisons are
    // ambiguous under C++20's rewritten operators.
    for (rapidjson::SizeType i = 0; i < source.MemberCount(); ++i) {
        auto member = source.MemberBegin() + i;
        const rapidjson::SizeType length = member->name.GetStringLength();
        // An index equal to the member count stands for not found.
        rapidjson::SizeType found = target.MemberCount();
        for (rapidjson::SizeType j = 0; j < target.MemberCount(); ++j) {
            const auto& name = (target.MemberBegin() + j)->name;
            // Comparing lengths and then raw bytes keeps names with embedded zeros distinct.
            if (name.GetStringLength() == length && std::memcmp(name.GetString(), member->name.GetString(), length) == 0) {
                found = j;
                break;
            }
        }
        if (found < target.MemberCount()) {
            auto existing = target.MemberBegin() + found;
            if (existing->value.IsObject() && member->value.IsObject()) {
                merge(existing->value, member->value, allocator);
                continue;
            }
            // RemoveMember fills the gap with the last member, so order is not kept: replacing a
            // in a, b, c leaves c, b, a.
            target.RemoveMember(existing);
        }
        // Name and value are deep copies in the target's allocator, because the fragment and its
        // memory are gone once parse_fragment returns. AddMember then moves both copies in.
        rapidjson::Value name(member->name, allocator);
        rapidjson::Value value(member->value, allocator);
        target.AddMember(name, value, allocator);
    }
}

std::string Settings::serialize() const
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document_.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Holds the flock for one store or load. flock cannot tell the threads of one
// process apart, so they take turns on the descriptor first. Another program
// that keeps the lock delays us by the bound at most.
class SharedSettings::block_lock {
public:
    explicit block_lock(SharedSettings& owner) : owner_(owner)
    {
        using clock = std::chrono::steady_clock;
        // One deadline covers both waits, so time spent waiting for the turn is taken from the
        // time left for flock.
        const auto deadline = clock::now() + owner_.lock_bound_;
        if (!owner_.descriptor_turn_.try_lock_until(deadline)) return;
        has_turn_ = true;
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (::flock(owner_.mutex_fd_, LOCK_EX | LOCK_NB) == 0) {
                locked_ = true;
                return;
            }
            // Only a lock held elsewhere or a signal is worth another try; other errors end the
            // attempt with locked() false.
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            const auto now = clock::now();
            if (now >= deadline) return;
            // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, each cut to the time left.
            std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
    ~block_lock()
    {
        // The flock goes before the turn. In the reverse order another thread could flock the same
        // descriptor, succeed at once, and then lose its lock to this LOCK_UN.
        if (locked_) ::flock(owner_.mutex_fd_, LOCK_UN);
        if (has_turn_) owner_.descriptor_turn_.unlock();
    }
    block_lock(const block_lock&) = delete;
    block_lock& operator=(const block_lock&) = delete;
    bool locked() const noexcept { return locked_; }

private:
    SharedSettings& owner_;
    // Kept apart from locked_, since the turn may be won and the flock still time out; the
    // destructor then gives back only the turn.
    bool has_turn_ = false;
    bool locked_ = false;
};

// An empty name throws, but a lock file or block that cannot be opened is only reported, and the
// object is still constructed with that descriptor at -1.
SharedSettings::SharedSettings(const std::u16string& name, std::chrono::milliseconds lock_bound)
    : lock_bound_(lock_bound)
{
    if (name.empty()) throw std::invalid_argument("name");
    full_name_ = name;
    const std::string narrow = cutl::encoding::to_utf8(name);

    try {
        const auto path = media::remoting::runtime_folder() / (narrow + ".mutex");
        mutex_fd_ = open_own([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); },
                             "open profile mutex");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ERROR] %s\n", e.what());
    }

    // Per user, as the lock's folder is. The block is read and written with
    // pread and pwrite rather than mapped, so that another program shrinking
    // the object gives a failed read instead of SIGBUS.
    const std::string object = "/" + narrow + "." + std::to_string(::geteuid()) + ".data";
    block_fd_ = open_own([&] { return ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); },
                         "shm_open profile block");
    if (block_fd_ < 0) return;
    struct stat st {};
    // The block is only ever grown here. Bytes added by ftruncate read as zero, so a new block
    // starts with the zero byte that publish_if_empty takes as empty.
    if (::fstat(block_fd_, &st) != 0 ||
        (st.st_size < static_cast<off_t>(block_size) && ::ftruncate(block_fd_, block_size) != 0)) {
        report_system_error("size profile block");
        ::close(block_fd_);
        // Marks the descriptor as gone, so the destructor does not close it again.
        block_fd_ = -1;
    }
}

SharedSettings::~SharedSettings()
{
    // Closing does not unlink the shared memory object, so its text stays for other programs and
    // later starts.
    if (block_fd_ >= 0) ::close(block_fd_);
    if (mutex_fd_ >= 0) ::close(mutex_fd_);
}

// The caller must hold a block_lock with locked() true; nothing is locked here.
bool SharedSettings::store_locked()
{
    std::string text;
    try {
        text = serialize();
    } catch (const std::exception&) {
        return false;
    }
    // The zeros end the text for read_block, so what remains of a longer earlier text behind them
    // is ignored. The JSON writer escapes control characters, so the text itself holds no zero
    // byte.
    text.append(8, '\0');
    // The size already includes the eight zeros, so the JSON may take at most block_size - 16
    // bytes.
    if (text.size() > block_size - 8) return false;
    return transfer_at(block_fd_, text.data(), text.size(), true);
}

bool SharedSettings::store()
{
    if (!usable()) return false;
    block_lock lock(*this);
    if (!lock.locked()) return false;
    return store_locked();
}

// False covers a block that already has text as well as a lock or transfer that failed.
bool SharedSettings::publish_if_empty()
{
    if (!usable()) return false;
    // Byte 0 is read under the lock: another program may be writing.
    block_lock lock(*this);
    if (!lock.locked()) return false;
    char first = 1;
    if (!transfer_at(block_fd_, &first, 1, false) || first != 0) return false;
    return store_locked();
}

// Copies the block's text without touching the document, which lets get_profile wait here without
// holding mutex_. On false, text is empty.
bool SharedSettings::read_block(std::string& text)
{
    text.clear();
    if (!usable()) return false;
    block_lock lock(*this);
    if (!lock.locked()) return false;
    std::vector<char> block(block_size);
    if (!transfer_at(block_fd_, block.data(), block.size(), false)) return false;
    const char* begin = block.data();
    const auto* zero = static_cast<const char*>(std::memchr(begin, 0, block.size()));
    // Without a zero byte the whole block counts as text.
    text.assign(begin, zero ? zero : begin + block.size());
    return !text.empty();
}

// Merges rather than replaces: members missing from the block stay in the document. The block's
// lock is already released when the merge begins.
bool SharedSettings::load()
{
    std::string text;
    return read_block(text) && merge_text(text);
}

// The 20-byte SHA-1 digest becomes 27 characters of unpadded URL-safe Base64, which contains no
// slash and so can be part of a file or object name.
std::string make_shared_object_name(const void* data, std::size_t size)
{
    if (data == nullptr) throw std::invalid_argument("data");
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    CryptoPP::SHA1().CalculateDigest(digest, static_cast<const CryptoPP::byte*>(data), size);
    std::string encoded;
    // The true argument pumps all the data through during construction, so encoded is complete on
    // the next line. Each filter owns the one attached to it, which is why the new objects need no
    // delete.
    CryptoPP::StringSource source(digest, sizeof digest, true,
                                  new CryptoPP::Base64URLEncoder(new CryptoPP::StringSink(encoded)));
    return encoded;
}

std::u16string make_shared_object_name(const std::u16string& text)
{
    if (text.empty()) return {};
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        // The low byte goes first whatever the machine's byte order, so equal text gives equal
        // names: the letter A is hashed as 41 00.
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return cutl::encoding::to_utf16(make_shared_object_name(bytes.data(), bytes.size()));
}

void report_system_error(const char* what, int code)
{
    if (code == 0) return;
    std::fprintf(stderr, "[ERROR] [0x%08X] %s: %s\n", static_cast<unsigned>(code), what, std::strerror(code));
}

}  // namespace qel::configuration

namespace media::remoting {

namespace {
global_ptr<app_profile_manager>& the_manager()
{
    // The holder is never deleted, so it stays valid for calls made while other statics are being
    // destroyed at exit.
    static auto* holder = new global_ptr<app_profile_manager>;
    return *holder;
}
}  // namespace

app_profile_impl::app_profile_impl(const std::u16string& name, std::chrono::milliseconds lock_bound)
    : settings(std::make_shared<qel::configuration::SharedSettings>(name, lock_bound))
{
    // Merging an empty object changes nothing, so an empty block receives {} from the call below.
    // Text already in the block is left alone and is first merged by get_profile.
    settings->parse_fragment("{}");
    (void)settings->publish_if_empty();
}

app_profile_manager::app_profile_manager(const std::u16string& name, std::chrono::milliseconds lock_bound)
    : impl_(std::make_shared<app_profile_impl>(name, lock_bound))
{
}

app_profile_manager::~app_profile_manager() = default;

std::u16string app_profile_manager::default_name()
{
    const std::u16string prefix = u"tolvan_qel_profile_";
    // The hash is of the fixed prefix, so every process arrives at the same default name.
    return prefix + qel::configuration::make_shared_object_name(prefix);
}

std::u16string app_profile_manager::configured_name()
{
    const char* chosen = std::getenv(name_variable);
    // The name becomes part of a file name in the runtime folder, so a value that fails the check
    // falls back to the default.
    if (chosen == nullptr || !is_safe_file_name(chosen)) return default_name();
    return cutl::encoding::to_utf16(chosen);
}

bool app_profile_manager::instance()
{
    return instance(configured_name());
}

bool app_profile_manager::instance(const std::u16string& name)
{
    // The first name wins: later calls keep the existing manager whatever name they pass, until
    // release_instance clears it.
    if (!the_manager().get()) the_manager().set(std::make_shared<app_profile_manager>(name));
    return true;
}

std::shared_ptr<app_profile_manager> app_profile_manager::get()
{
    return the_manager().get();
}

void app_profile_manager::release_instance()
{
    // Only the global reference is dropped; a caller still holding the pointer from get() keeps
    // the manager alive.
    the_manager().set(nullptr);
}

void app_profile_manager::get_profile(nlohmann::json& out)
{
    // One call at a time reads the block and may wait for another program's
    // hold of its lock; the calls meanwhile answer with the document as it
    // stands. The reader keeps its turn until it has merged, so an older text
    // never lands after a newer one.
    std::unique_lock reading(reading_, std::try_to_lock);
    std::string text;
    const bool have_text = reading.owns_lock() && impl_->settings->read_block(text);
    // Guards the document during both the merge and the serialization, so no caller sees one half
    // merged.
    std::lock_guard lock(mutex_);
    if (have_text) (void)impl_->settings->merge_text(text);
    // With exceptions turned off, text that does not parse leaves out as a discarded value instead
    // of throwing.
    out = nlohmann::json::parse(impl_->settings->serialize(), nullptr, false);
}

}  // namespace media::remoting
