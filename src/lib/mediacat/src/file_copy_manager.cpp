/*
 * Keeps one shared file_copy_manager in a mutex-guarded slot, and makes file copiers by name for
 * callers to run through it. The manager lends its own mutex to each copier it runs, so copies
 * under one manager share that mutex. The factory builds a copier at the first request for a name
 * and hands out the same one afterwards.
 */
#include <mediacat/file_copy_manager.hpp>

#include <mutex>

#include <boost/thread/lock_guard.hpp>

namespace media::cataloging {

namespace {

std::mutex& copier_slot_mutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<file_copy_manager>& copier_slot()
{
    static std::shared_ptr<file_copy_manager> s;
    return s;
}

}  // namespace

cutl::status_code file_copy_manager::run(cutl::file_copier& copier,
                                         const std::shared_ptr<cutl::filecopy_context>& context,
                                         const std::string& source, const std::string& target)
{
    return copier.run(mutex_, context, source, target);
}

bool file_copy_manager::create_instance()
{
    std::shared_ptr<file_copy_manager> manager;
    {
        std::lock_guard<std::mutex> lock(copier_slot_mutex());
        if (!copier_slot()) copier_slot() = std::make_shared<file_copy_manager>();
        manager = copier_slot();
    }
    // The status is asked through a local pointer after the slot is unlocked, so a concurrent
    // destroy_instance cannot free the manager meanwhile.
    return manager->status().ok();
}

void file_copy_manager::destroy_instance()
{
    // Declared before the lock so that it is destroyed after it: if this was the last owner, the
    // manager's destructor runs with the slot mutex free.
    std::shared_ptr<file_copy_manager> gone;
    std::lock_guard<std::mutex> lock(copier_slot_mutex());
    gone.swap(copier_slot());
}

// Null before create_instance and after destroy_instance.
std::shared_ptr<file_copy_manager> file_copy_manager::instance()
{
    std::lock_guard<std::mutex> lock(copier_slot_mutex());
    return copier_slot();
}

// ---- file_copy_factory ----

file_copy_factory::file_copy_factory(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log))
{
    register_factory(default_name, &cutl::windows::make_unbuffered_file_copier);
    register_factory(device_name, &cutl::windows::make_wpd_file_copier);
}

std::shared_ptr<cutl::file_copier> file_copy_factory::get_copier(const std::string& name)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (const auto found = instances_.find(name); found != instances_.end()) return found->second;
    std::shared_ptr<cutl::file_copier> copier;
    if (const auto made = factories_.find(name); made != factories_.end())
        copier = made->second(log_);
    else
        copier = cutl::windows::make_unbuffered_file_copier(log_);
    // An unknown name gets the unbuffered copier, and that choice is kept under the name as well.
    instances_.emplace(name, copier);
    return copier;
}

void file_copy_factory::register_factory(const std::string& name, factory make)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    // The first registration of a name wins, as emplace leaves an existing entry alone.
    factories_.emplace(name, std::move(make));
}

}  // namespace media::cataloging
