#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <rapidjson/document.h>

namespace qel::configuration {

// A JSON object document that fragments are merged into.
class Settings {
public:
    Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    virtual ~Settings();

    // Parses the text (UTF-8, validated) and merges its root object into the
    // document. Throws std::invalid_argument "The specified text is empty.",
    // std::runtime_error "Invalid configuration fragment".
    void parse_fragment(const std::string& text);
    // parse_fragment that answers false instead of throwing; the document
    // then stays as it was.
    bool merge_text(const std::string& text) noexcept;
    // Members of source go into target: new ones are added, objects merged
    // recursively, anything else replaced whole. Nothing is ever removed.
    static void merge(rapidjson::Value& target, rapidjson::Value& source,
                      rapidjson::Document::AllocatorType& allocator);
    // The document as compact JSON text.
    std::string serialize() const;

protected:
    rapidjson::Document document_;
};

// A document that several programs of the same user share through a block
// of shared memory ("/<name>.<uid>.data", 4096 bytes) guarded by flock on
// "<runtime folder>/<name>.mutex". Either object is refused when another
// user owns it.
class SharedSettings : public Settings {
public:
    static constexpr std::size_t block_size = 4096;
    // How long a store or load waits for another program's hold of the lock.
    static constexpr std::chrono::milliseconds default_lock_bound{1000};

    // Throws std::invalid_argument "name" for an empty name. System failures
    // are reported and leave an object whose store and load answer false.
    explicit SharedSettings(const std::u16string& name,
                            std::chrono::milliseconds lock_bound = default_lock_bound);
    ~SharedSettings() override;

    bool store();
    // Writes the document when the block is still empty; false otherwise.
    bool publish_if_empty();
    // Merges the block's text into the document; false when it is empty or
    // not a JSON object (the document then stays as it was).
    bool load();
    // The block's text up to its first zero byte; false when it is empty or
    // the lock did not come within the bound.
    bool read_block(std::string& text);

    const std::u16string& full_name() const noexcept { return full_name_; }
    bool usable() const noexcept { return mutex_fd_ >= 0 && block_fd_ >= 0; }

private:
    class block_lock;
    bool store_locked();

    std::u16string full_name_;
    std::chrono::milliseconds lock_bound_;
    std::timed_mutex descriptor_turn_;
    int mutex_fd_ = -1;
    int block_fd_ = -1;
};

// SHA-1 of the bytes in Base64URL without padding (27 characters). Throws
// std::invalid_argument "data" for a null pointer.
std::string make_shared_object_name(const void* data, std::size_t size);
// The same over the text's UTF-16LE code units.
std::u16string make_shared_object_name(const std::u16string& text);
// Writes the system error (the last one unless given), if any, to standard error.
void report_system_error(const char* what, int code = errno);

}  // namespace qel::configuration

namespace media::remoting {

class app_profile_impl {
public:
    // Opens the shared block of that name and publishes "{}" when it is empty.
    app_profile_impl(const std::u16string& name, std::chrono::milliseconds lock_bound);
    std::shared_ptr<qel::configuration::SharedSettings> settings;
};

// The owner of the shared application profile; one per process.
class app_profile_manager {
public:
    explicit app_profile_manager(
        const std::u16string& name = default_name(),
        std::chrono::milliseconds lock_bound = qel::configuration::SharedSettings::default_lock_bound);
    app_profile_manager(const app_profile_manager&) = delete;
    app_profile_manager& operator=(const app_profile_manager&) = delete;
    virtual ~app_profile_manager();

    // "tolvan_qel_profile_" + the digest of that prefix.
    static std::u16string default_name();
    // The variable's value when it is a safe file name, else default_name():
    // tests give each server they start a block of its own.
    static constexpr const char* name_variable = "ZANDOR_PROFILE_NAME";
    static std::u16string configured_name();

    // Makes the singleton on first use (with configured_name()); true.
    static bool instance();
    static bool instance(const std::u16string& name);
    static std::shared_ptr<app_profile_manager> get();
    static void release_instance();

    // The profile merged with the block's current text, as a JSON object.
    // Waits for another program's hold of the block's lock only while no
    // other call does, and then by the lock bound at most.
    void get_profile(nlohmann::json& out);

private:
    std::mutex reading_;
    std::mutex mutex_;  // the document
    std::shared_ptr<app_profile_impl> impl_;
};

}  // namespace media::remoting
