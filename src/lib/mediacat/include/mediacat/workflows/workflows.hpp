#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <mediacat/workflows/framework.hpp>

namespace media::wpd {
class pdevice;
class pdevice_content;
struct pdevice_object;
}  // namespace media::wpd

// The workflows that bring files into a catalog as items and make their
// outputs: scanfs (a folder tree), scanpd (a portable device), review (one
// file) and import (catalog items by id); and optimize, which makes sized
// copies of catalog items.
namespace media::cataloging::workflows {

// std::invalid_argument "source path does not exists" unless the settings'
// source is there.
void require_source(const workflows::settings& run);

// The procedure of a workflow: its kind, its root task and whether its start
// requires the source to exist.
template <const workflow_kind& Kind, class RootTask, bool SourceRequired>
class workflow_proc final : public basic_proc {
public:
    workflow_proc(std::shared_ptr<catalog> owner, std::string id, std::shared_ptr<const workflows::settings> settings)
        : basic_proc(std::move(owner), std::move(id), Kind, std::move(settings))
    {
    }

protected:
    void validate(const workflows::settings& run) override
    {
        if constexpr (SourceRequired) require_source(run);
    }
    std::shared_ptr<basic_task> make_root_task(const context_ptr& run) override
    {
        return std::make_shared<RootTask>(shared_from_this(), run);
    }
};

namespace scanfs {

extern const workflow_kind kind;

// Walks the source with scan_path, then submits the last partial batch.
class task : public basic_task {
public:
    using basic_task::basic_task;

    void collect() override;
    virtual void scan_path(const std::string& folder, std::int32_t depth) = 0;
    // scan_path with any exception logged as its text, ": " and the path.
    void scan_path_safe(const std::string& folder, std::int32_t depth);
};

// The file-system walk. Each folder is read whole and closed before its
// entries are handled, sorted by name and handled from the last name back to
// the first, sub-folders depth first. Only regular files (or links to them)
// become items: FIFOs, sockets and devices are skipped and never opened.
// Folder links are never entered, and neither is the catalog's own folder
// when it lies in the tree.
class task_impl final : public task {
public:
    task_impl(basic_proc_ptr proc, context_ptr run);

    void scan_path(const std::string& folder, std::int32_t depth) override;

private:
    void walk(const std::string& folder, std::int32_t depth);
    void folder_entry(const std::string& path, const std::string& name, std::int32_t depth, dev_t device,
                      ino_t inode);
    void file_entry(const std::string& path, const std::string& name, const std::string& folder);

    // The catalog's folder and its kind folders, by device and inode.
    std::set<std::pair<dev_t, ino_t>> catalog_folders_;
    std::string catalog_root_;
};

using proc = workflow_proc<kind, task_impl, true>;

}  // namespace scanfs

namespace scanpd {

extern const workflow_kind kind;

// Walks the device named by the source, then submits the last partial batch.
class task : public basic_task {
public:
    using basic_task::basic_task;

    void collect() override;
    virtual void scan_path(const cutl::dual_string& device_id) = 0;
};

// The walk of a portable device's storages. Storages are at depth 1 and the
// folders directly inside them at depth 2; a storage or folder at depth d is
// entered while d < depth, so a storage's own files need depth 2 and the
// camera folder DCIM/100XXXXX depth 4. A folder holding ".nomedia" is passed
// by, and so are system folders (bin, cache, recycler, res, system, temp,
// tmp) and hidden objects when omitHidden is set; rootFilter applies to the
// folders directly inside a storage. When the walk finds no file it is done once more without the
// folder filters and with hidden objects passed by. Every object becomes a
// path of names made safe as file names, below the device.
class task_impl final : public task {
public:
    task_impl(basic_proc_ptr proc, context_ptr run);
    ~task_impl() override;

    void scan_path(const cutl::dual_string& device_id) override;

private:
    using object_ptr = std::shared_ptr<media::wpd::pdevice_object>;

    bool scan_root();
    void folder_object(const object_ptr& object, const std::string& path, std::int32_t depth);
    void walk_folder(const object_ptr& object, const std::string& path, std::int32_t depth);
    void file_object(const object_ptr& object, const std::string& path);
    bool omitted(const media::wpd::pdevice_object& object, const std::string& path) const;
    void add_device_item(const media::wpd::pdevice_object& object, const std::string& path);

    std::shared_ptr<media::wpd::pdevice> device_;
    std::shared_ptr<media::wpd::pdevice_content> content_;
    bool omit_hidden_;
    bool filters_ = true;
};

using proc = workflow_proc<kind, task_impl, false>;

}  // namespace scanpd

namespace review {

extern const workflow_kind kind;

// The one source file becomes a batch of its own.
class task final : public basic_task {
public:
    using basic_task::basic_task;
    void collect() override;
};

using proc = workflow_proc<kind, task, true>;

}  // namespace review

// The catalog's items of the settings' range, each a batch of its own.
class range_task final : public basic_task {
public:
    using basic_task::basic_task;
    void collect() override;
};

namespace import {

extern const workflow_kind kind;
using task = range_task;
using proc = workflow_proc<kind, task, false>;

}  // namespace import

// Optimized copies of the items of a range: one output record per item that
// reaches the optimize step.
namespace optimize {

extern const workflow_kind kind;
using task = range_task;
using proc = workflow_proc<kind, task, false>;

}  // namespace optimize

}  // namespace media::cataloging::workflows
