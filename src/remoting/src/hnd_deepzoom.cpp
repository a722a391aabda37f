#include <remoting/hnd_deepzoom.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <cutl/io/memory_streams.hpp>
#include <cutl/io/text_writer.hpp>
#include <cutl/io/zip_reader.hpp>
#include <cutl/xml_writer.hpp>
#include <mediacat/collection_builder.hpp>
#include <mediacat/engine.hpp>
#include <mediacat/path_resolver.hpp>
#include <mediacat/tile_cache.hpp>
#include <tiling/pivot_documents.hpp>
#include <tiling/tile_file.hpp>
#include <tiling/tile_index.hpp>

#include <server/environment.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/io_thread.hpp>

namespace media::remoting {

namespace mc = media::cataloging;
namespace pivot = media::tiling::pivot;

namespace {

constexpr const char* xml_type = "text/xml; charset=utf-8";
// Body reservations per item of a document.
constexpr std::uint64_t cxml_bytes_per_item = 800;
constexpr std::uint64_t dzc_bytes_per_item = 160;

boost::regex compile(const char* pattern)
{
    return boost::regex(handler_dispatcher::ascii_classes(pattern));
}

const boost::regex& dzi_pattern()
{
    static const boost::regex p = compile(R"(^/catalog/(\d+)/_tile/(\d+)\.dzi$)");
    return p;
}

const boost::regex& item_tile_pattern()
{
    static const boost::regex p = compile(R"(^/catalog/(\d+)/_tile/(\d+)_files/(\d+)/(\d+)_(\d+).jpg$)");
    return p;
}

const boost::regex& cxml_pattern()
{
    static const boost::regex p = compile(R"(^/catalog/(\d+)/_tile/(all|sel)\.cxml$)");
    return p;
}

const boost::regex& dzc_pattern()
{
    static const boost::regex p = compile(R"(^/catalog/(\d+)/_tile/(all|sel)\.dzc$)");
    return p;
}

const boost::regex& collection_tile_pattern()
{
    static const boost::regex p = compile(R"(^/catalog/(\d+)/_tile/(all|sel)_files/(\d+)/(\d+)_(\d+).jpg$)");
    return p;
}

// The capture pattern; status 404 otherwise.
bool accept(request_context& context, const boost::regex& pattern, boost::smatch& groups)
{
    if (!boost::regex_match(context.path, groups, pattern)) {
        context.response.set_status(404);
        return false;
    }
    return true;
}

// A level, column or row: boost::bad_lexical_cast beyond 32 bits.
std::uint32_t number(const boost::ssub_match& digits) { return boost::lexical_cast<std::uint32_t>(digits.str()); }

// The main channel; the dispatcher's where the process has no environment.
std::shared_ptr<cutl::log_channel> server_log()
{
    if (auto log = main_log()) return log;
    const auto dispatcher = handler_dispatcher::instance();
    return dispatcher ? dispatcher->log() : nullptr;
}

// Writes the declaration and the XML document that `write` writes into the
// body; false when the writer fails.
bool write_xml(cutl::memory_buffer& body, std::uint64_t expected,
               const std::function<cutl::status_code(cutl::xml::xml_writer&)>& write)
{
    body.reserve(expected);
    cutl::io::memory_writer stream(body);
    cutl::string_builder conversion(cutl::encoding::cp_utf8);
    cutl::io::stream_writer text(conversion, stream);
    cutl::xml::xml_writer xml(text);
    cutl::status_code status = xml.write_declaration("utf-8");
    if (status.ok()) status = write(xml);
    if (status.ok()) status = xml.end_document();
    return status.ok();
}

// Answers the XML document that `write` writes after the declaration; 404
// when the writer fails.
void answer_document(request_context& context, bool close, std::uint64_t expected,
                     const std::function<cutl::status_code(cutl::xml::xml_writer&)>& write)
{
    auto& response = context.response;
    response.start(200, xml_type);
    if (!write_xml(response.body(), expected, write)) {
        response.set_status(404);
        return;
    }
    response.finish(close);
}

// The document as answer_document writes it, into out.
bool write_document(std::string& out, std::uint64_t expected,
                    const std::function<cutl::status_code(cutl::xml::xml_writer&)>& write)
{
    cutl::memory_buffer body;
    if (!write_xml(body, expected, write)) return false;
    out.assign(body.view());
    return true;
}

// Answers 200 with the bytes, or 404 without. The answer is sent from the
// bytes kept, so that a large document kept for every client is not copied
// for any one of them.
void answer_bytes(request_context& context, bool close, const char* type,
                  const std::shared_ptr<const std::string>& bytes)
{
    auto& response = context.response;
    if (!bytes) {
        response.set_status(404);
        return;
    }
    response.start(200, type);
    response.body_kept(bytes);
    response.finish(close);
}

// A tile as the body of its answer, read a piece at a time through the tile
// file opened for it.
class tile_body final : public body_source {
public:
    template <class... Opening>
    explicit tile_body(Opening&&... opening) : file(std::forward<Opening>(opening)...)
    {
    }
    std::uint64_t read(void* buffer, std::uint64_t count) override { return file.read(buffer, count); }
    bool may_wait() const noexcept override { return true; }

    media::tiling::indexed_tile_file file;
};

}  // namespace

// ---- the items ----

void item_tile_handler::handle(request_context& context)
{
    if (!serve(context, !on_io_thread())) context.run_waiting([this, &context] { serve(context, true); });
}

item_tile_handler::found_state item_tile_handler::locate_tile_file(request_context& context, const boost::regex& pattern,
                                                                   found_tile_file& found, bool wait)
{
    if (!accept(context, pattern, found.groups)) return found_state::answered;
    lookup step = find_catalog(context, found.groups[1], wait, found.owner);
    if (step == lookup::found) step = find_item(context, found.owner, found.groups[2], wait, found.item);
    if (step == lookup::busy) return found_state::busy;
    if (step == lookup::absent) return found_state::answered;
    if (wait)
        found.lock = found.owner->lock_item(found.item, true);
    else if (!found.owner->try_lock_item(found.item, true, found.lock))
        return found_state::busy;
    if (found.item->tile_ext.empty()) {
        context.response.set_status(404);
        return found_state::answered;
    }
    std::unique_ptr<mc::path_resolver> resolver;
    mc::make_path_resolver(found.owner, resolver);
    found.path = resolver->tile_path(*found.item).narrow;
    return found_state::located;
}

bool item_tile_handler::opened(request_context& context, const std::function<void()>& open)
{
    try {
        open();
        return true;
    } catch (const cutl::io::structured::missing_file&) {
        // Deleted: there is nothing to serve, as for an item without tiles.
        context.response.set_status(404);
        return false;
    }
}

// ---- hnd_dzi ----

std::shared_ptr<response_handler> hnd_dzi::create() { return std::make_shared<hnd_dzi>(); }

void hnd_dzi::init_pattern() { (void)dzi_pattern(); }

bool hnd_dzi::serve(request_context& context, bool wait)
{
    // The descriptor is the tile file's own, so it always names the tiles
    // that the file holds; without a file there is nothing to describe. The
    // file is not read: its status shows that the kept index still holds.
    found_tile_file found;
    const found_state state = locate_tile_file(context, dzi_pattern(), found, wait);
    if (state != found_state::located) return state != found_state::busy;
    auto& indexes = media::tiling::tile_index_cache::shared();
    std::shared_ptr<const media::tiling::tile_index> index;
    if (!opened(context, [&] { index = wait ? indexes.index_at(found.path) : indexes.kept_at(found.path); }))
        return true;
    if (!index) return false;
    pivot::dzi_writer writer;
    answer_document(context, close_, 1024,
                    [&](cutl::xml::xml_writer& xml) { return writer.write(&xml, index->layout()); });
    return true;
}

// ---- hnd_dztile_item ----

std::shared_ptr<response_handler> hnd_dztile_item::create() { return std::make_shared<hnd_dztile_item>(); }

void hnd_dztile_item::init_pattern() { (void)item_tile_pattern(); }

bool hnd_dztile_item::serve(request_context& context, bool wait)
{
    found_tile_file found;
    const found_state state = locate_tile_file(context, item_tile_pattern(), found, wait);
    if (state != found_state::located) return state != found_state::busy;
    const boost::smatch& groups = found.groups;
    const media::tiling::tile_key key{number(groups[3]), number(groups[4]), number(groups[5])};
    using media::tiling::indexed_tile_file;
    std::unique_ptr<tile_body> tile;
    if (!opened(context, [&] {
            tile = wait ? std::make_unique<tile_body>(found.path)
                        : std::make_unique<tile_body>(found.path, indexed_tile_file::kept_only{});
        }))
        return true;
    if (!wait && (!tile->file.indexed() || !tile->file.reads_briefly(key))) return false;

    auto& response = context.response;
    response.start(200, tile->file.layout().format.mime.c_str());
    const std::optional<std::uint64_t> size = tile->file.open_tile(key);
    // A viewer takes an empty image for a broken one; a tile that the
    // pyramid does not have is not found.
    if (!size || *size == 0) {
        response.set_status(404);
        return true;
    }
    // The file stays open, without the item's lock, until the tile is sent.
    // A stored tile checked before goes from the file as it lies there;
    // another is read, checked and inflated a piece at a time. A small one is
    // read whole, to go out with the head in one write.
    const std::optional<std::uint64_t> offset = tile->file.checked_offset(key);
    if (offset && *size > http_response::piece_size) {
        file_span file;
        file.fd = tile->file.file().fd();
        file.offset = *offset;
        file.owner = std::shared_ptr<tile_body>(std::move(tile));
        response.body_from_file(*size, std::move(file));
    } else {
        response.body_in_pieces(*size, std::move(tile));
    }
    response.finish(close_);
    return true;
}

// ---- the collections ----

bool collection_handler::find_collection(request_context& context, const boost::regex& pattern,
                                         found_collection& found)
{
    if (!accept(context, pattern, found.groups)) return false;
    found.owner = find_catalog(context, found.groups[1]);
    if (!found.owner) return false;
    const int key = found.groups[2] == "sel" ? media::tiling::cache::selection : media::tiling::cache::all_items;
    const auto cache = media::tiling::cache::instance();
    found.kept = cache ? cache->get(found.owner, key) : nullptr;
    if (!found.kept) {
        context.response.set_status(404);
        return false;
    }
    return true;
}

// ---- the collection documents ----

void collection_document_handler::handle(request_context& context)
{
    if (on_io_thread() && answer_kept(context)) return;
    context.run_waiting([this, &context] { answer(context); });
}

bool collection_document_handler::answer_kept(request_context& context) const
{
    boost::smatch groups;
    if (!accept(context, pattern(), groups)) return true;
    const auto engine = mc::engine::instance();
    const auto cache = media::tiling::cache::instance();
    mc::catalog_ptr owner;
    if (!engine || !cache || !engine->try_find_catalog(groups[1], owner)) return false;
    if (!owner) {
        context.response.set_status(404);
        return true;
    }
    const int key = groups[2] == "sel" ? media::tiling::cache::selection : media::tiling::cache::all_items;
    const auto kept = cache->kept(*owner, key);
    const auto document = kept ? kept->kept_document(kind()) : nullptr;
    if (!document) return false;
    answer_bytes(context, close_, xml_type, document);
    return true;
}

void collection_document_handler::answer(request_context& context) const
{
    found_collection found;
    if (!find_collection(context, pattern(), found)) return;
    const auto document = found.kept->document(kind(), [&](std::string& out) { return write(found, out); });
    answer_bytes(context, close_, xml_type, document);
}

// ---- hnd_cxml ----

std::shared_ptr<response_handler> hnd_cxml::create() { return std::make_shared<hnd_cxml>(); }

void hnd_cxml::init_pattern() { (void)cxml_pattern(); }

const boost::regex& hnd_cxml::pattern() const { return cxml_pattern(); }

int hnd_cxml::kind() const { return media::tiling::cached_collection::cxml_document; }

bool hnd_cxml::write(const found_collection& found, std::string& out) const
{
    pivot::cxml_options options;
    options.img_base = "/catalog/" + found.owner->catid() + "/_tile/" + found.groups.str(2) + ".dzc";
    options.language = "en";
    pivot::cxml_writer writer(std::move(options), found.kept->items());
    return write_document(out, cxml_bytes_per_item * found.kept->items()->items().size() + 1024,
                          [&](cutl::xml::xml_writer& xml) { return writer.write(&xml); });
}

// ---- hnd_dzc ----

std::shared_ptr<response_handler> hnd_dzc::create() { return std::make_shared<hnd_dzc>(); }

void hnd_dzc::init_pattern() { (void)dzc_pattern(); }

const boost::regex& hnd_dzc::pattern() const { return dzc_pattern(); }

int hnd_dzc::kind() const { return media::tiling::cached_collection::dzc_document; }

bool hnd_dzc::write(const found_collection& found, std::string& out) const
{
    pivot::dzc_writer writer(found.kept->items(), "/catalog/" + found.owner->catid() + "/_tile/");
    return write_document(out, dzc_bytes_per_item * found.kept->items()->items().size() + 1024,
                          [&](cutl::xml::xml_writer& xml) { return writer.write(&xml); });
}

// ---- hnd_dztile_coll ----

std::shared_ptr<response_handler> hnd_dztile_coll::create() { return std::make_shared<hnd_dztile_coll>(); }

void hnd_dztile_coll::init_pattern() { (void)collection_tile_pattern(); }

void hnd_dztile_coll::handle(request_context& context)
{
    found_collection found;
    if (!find_collection(context, collection_tile_pattern(), found)) return;
    const boost::smatch& groups = found.groups;
    const media::tiling::tile_key key{number(groups[3]), number(groups[4]), number(groups[5])};
    if (key.level > found.kept->items()->max_level()) {
        context.response.set_status(404);
        return;
    }
    if (const auto kept = found.kept->find_tile(key)) {
        answer_bytes(context, close_, "image/jpeg", kept);
        return;
    }
    const auto log = server_log();
    mc::collection_renderer renderer(log, found.owner);
    const auto table = media::mime_types::instance();
    const media::mime_info jpeg = (table ? *table : media::tiling::tiling_mime_table()).find_by_id(media::mime_id::jpeg);

    auto& response = context.response;
    response.start(200, "image/jpeg");
    cutl::memory_buffer& body = response.body();
    body.reserve(std::uint64_t{found.kept->items()->tile_size()} * found.kept->items()->tile_size() * 3);
    try {
        cutl::io::memory_writer writer(body);
        renderer.compose_tile(found.kept->items(), key, jpeg, &writer);
    } catch (const std::exception& e) {
        // One bad tile file spoils the tiles it falls on, not the service.
        CUTL_LOG(log, cutl::log_level::error) << context.path << ": " << e.what();
        response.set_status(404);
        return;
    }
    found.kept->keep_tile(key, std::string(body.view()));
    response.finish(close_);
}

}  // namespace media::remoting
