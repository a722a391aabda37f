#include <mediacat/file_copy_manager.hpp>

#include <mutex>

namespace media::cataloging {

namespace {

std::mutex& slot_mutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<file_copy_manager>& slot()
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
        std::lock_guard<std::mutex> lock(slot_mutex());
        if (!slot()) slot() = std::make_shared<file_copy_manager>();
        manager = slot();
    }
    return manager->status().ok();
}

void file_copy_manager::destroy_instance()
{
    std::shared_ptr<file_copy_manager> gone;
    std::lock_guard<std::mutex> lock(slot_mutex());
    gone.swap(slot());
}

std::shared_ptr<file_copy_manager> file_copy_manager::instance()
{
    std::lock_guard<std::mutex> lock(slot_mutex());
    return slot();
}

}  // namespace media::cataloging
