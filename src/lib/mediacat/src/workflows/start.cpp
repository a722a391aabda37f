// The catalog's starts of the workflows.

#include <sys/stat.h>

#include <stdexcept>

#include <cutl/windows_helpers.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/devices.hpp>
#include <wpd/pdevice.hpp>
#include <mediacat/workflows/workflows.hpp>

namespace media::cataloging {

namespace {

// The source's text, absolute, and its status; the errors of the starts.
std::string checked_source(const std::u16string& source, struct stat& info)
{
    // The absolute-path test comes before stat, which would resolve a relative path against the
    // process's current folder.
    const std::string path = cutl::encoding::to_utf8(source);
    if (path.empty() || path.front() != '/') throw std::invalid_argument("path must be absolute");
    // stat follows links, so info describes a link's target, and a link to a folder passes as a
    // folder. Every failure of stat, a denied access included, gives this same message.
    if (::stat(path.c_str(), &info) != 0) throw std::invalid_argument("source path does not exists");
    return path;
}

void fill_volume(workflows::settings& settings, const std::string& path)
{
    // A volume named by the caller is kept. Without a device manager it stays empty.
    if (!settings.volume.empty()) return;
    if (const auto devices = device_manager::instance()) settings.volume = devices->volume_name(path);
}

template <class Proc>
procedure_ptr make_and_start(catalog& owner, const std::shared_ptr<workflows::settings>& settings)
{
    // The settings are shared as const, not copied here. The lambda refers to this local pointer,
    // so start_procedure has to call it before returning.
    const std::shared_ptr<const workflows::settings> shared = settings;
    return owner.start_procedure([&shared](const std::shared_ptr<catalog>& me, const std::string& procid) {
        return std::make_shared<Proc>(me, procid, shared);
    });
}

}  // namespace

procedure_ptr catalog::start_scanfs(const std::shared_ptr<workflows::settings>& settings)
{
    if (!settings) throw std::invalid_argument("argument is null");
    struct stat info {};
    const std::string source = checked_source(settings->source, info);
    if (!S_ISDIR(info.st_mode)) throw std::invalid_argument("source path is not a directory");
    std::string normalized;
    // The caller's own settings object is changed: source becomes the normalized path, and the
    // volume is looked up from that same path.
    cutl::normalize_path(source, normalized);
    settings->source = cutl::encoding::to_utf16(normalized);
    settings->scheme = scheme_file;
    fill_volume(*settings, normalized);
    return make_and_start<workflows::scanfs::proc>(*this, settings);
}

procedure_ptr catalog::start_review(const std::shared_ptr<workflows::settings>& settings)
{
    if (!settings) throw std::invalid_argument("argument is null");
    struct stat info {};
    const std::string source = checked_source(settings->source, info);
    if (!S_ISREG(info.st_mode)) throw std::invalid_argument("source path is not a file");
    // The folder as a scan of it names it, so that a reviewed file and the
    // same file scanned are one item.
    const std::size_t slash = source.find_last_of('/');
    std::string folder;
    cutl::normalize_path(slash == 0 ? std::string("/") : source.substr(0, slash), folder);
    std::string path = folder;
    // For /photos/a.jpg the folder is /photos and a slash is added. For /a.jpg the folder is /
    // itself, and a second slash would make a different path.
    if (path.back() != '/') path += '/';
    path += source.substr(slash + 1);
    settings->source = cutl::encoding::to_utf16(path);
    fill_volume(*settings, path);
    return make_and_start<workflows::review::proc>(*this, settings);
}

procedure_ptr catalog::start_import(const std::shared_ptr<workflows::settings>& settings)
{
    // Neither source nor volume is checked or filled in here.
    if (!settings) throw std::invalid_argument("argument is null");
    return make_and_start<workflows::import::proc>(*this, settings);
}

procedure_ptr catalog::start_optimize(const std::shared_ptr<workflows::settings>& settings)
{
    if (!settings) throw std::invalid_argument("argument is null");
    return make_and_start<workflows::optimize::proc>(*this, settings);
}

procedure_ptr catalog::start_scanpd(const std::shared_ptr<workflows::settings>& settings)
{
    if (!settings) throw std::invalid_argument("argument is null");
    // The source is a device id here, not a path, so checked_source does not apply.
    const cutl::dual_string id(settings->source);
    const auto devices = media::wpd::pdevice_manager::instance();
    // The order matters: an empty id or a missing manager ends the test before find is called
    // through the pointer.
    if (id.wide.empty() || !devices || !devices->find(id, true))
        throw std::invalid_argument("windows portable device not found");
    // The id replaces any volume the caller gave. The scan looks items up by volume and path,
    // which keeps equal paths on two devices apart.
    settings->volume = id;
    settings->scheme = scheme_wpd;
    return make_and_start<workflows::scanpd::proc>(*this, settings);
}

}  // namespace media::cataloging
