#include <mediacat/dir_proc.hpp>

#include <mutex>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include <cutl/log_channel.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/item_selection.hpp>

namespace media::cataloging {

dir_proc::dir_proc(std::shared_ptr<catalog> owner, std::string id, const dir_settings& settings)
    : procedure(std::move(owner), "dir", std::move(id)), settings_(std::make_shared<const dir_settings>(settings))
{
}

dir_proc::~dir_proc() = default;

std::shared_ptr<const dir_settings> dir_proc::settings() const
{
    std::lock_guard lock(output_lock_);
    return settings_;
}

std::shared_ptr<dir_context> dir_proc::context() const
{
    std::lock_guard lock(output_lock_);
    return context_;
}

void dir_proc::do_start()
{
    std::lock_guard lock(output_lock_);
    if (running()) throw std::logic_error("procedure is already running");
    if (!settings_) throw std::logic_error("procedure is closed");
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(cutl::encoding::to_utf8(settings_->source), ec);
    if (ec || status.type() == boost::filesystem::file_not_found)
        throw std::invalid_argument("source path does not exists");

    // Running before the task is queued: a task that ends at once finds the
    // mark and clears it.
    set_running(true);
    try {
        clock_.restart();
        auto context = make_dir_context(shared_from_this(), settings_, log());
        context_ = context;
        auto root = std::make_shared<dir_task_impl>(context);
        if (!submit_root_task(root, settings_->priority)) throw std::runtime_error("task manager not available");
    } catch (...) {
        // Undone, so that the procedure can be closed like any finished one.
        if (context_) context_->procedure.reset();
        context_.reset();
        set_running(false);
        throw;
    }
}

void dir_proc::do_close()
{
    std::lock_guard lock(output_lock_);
    if (running()) throw std::logic_error("procedure is running");
    outputs_.clear();
    outputs_.shrink_to_fit();
    settings_.reset();
    if (context_) context_->procedure.reset();
    context_.reset();
}

void dir_proc::do_cancel()
{
    std::lock_guard lock(output_lock_);
    if (running() && context_) {
        CUTL_LOG(log(), cutl::log_level::info) << "dir cancelled:" << cutl::encoding::to_utf8(settings_->source);
        context_->cancelled = true;
    }
}

void dir_proc::get_output(dir_output& page, std::uint64_t first, std::uint64_t count)
{
    std::lock_guard lock(output_lock_);
    page.complete = !running();
    page.throughput = clock_.throughput();
    page.available = outputs_.size();
    const page_bounds bounds = page_of(outputs_.size(), first, count);
    if (bounds.size() == 0) return;
    page.entries.assign(outputs_.begin() + static_cast<std::ptrdiff_t>(bounds.begin),
                        outputs_.begin() + static_cast<std::ptrdiff_t>(bounds.end));
}

void dir_proc::append_output(const std::shared_ptr<dir_entry>& entry)
{
    std::lock_guard lock(output_lock_);
    outputs_.push_back(entry);
    clock_.lap();
}

void dir_proc::walk_finished()
{
    // The catalog first, without the output lock, which comes after the
    // catalog mutex.
    if (const auto& owner = this->owner()) owner->procedure_finished(id());
    std::lock_guard lock(output_lock_);
    set_running(false);
    // The run's context no longer needs to reach back to the procedure (the
    // task holds its own reference while it runs).
    if (context_) context_->procedure.reset();
}

}  // namespace media::cataloging
