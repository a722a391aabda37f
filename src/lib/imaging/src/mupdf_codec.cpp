#include <imaging/mupdf_codec.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <cutl/io/stream.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/raster_converter.hpp>
#include <imaging/raster_cursor.hpp>

#include "jpeg_messages.hpp"
#include "jpeg_support.hpp"
#include "seekable_input.hpp"

namespace media {

namespace {


const resolution points_per_inch(72, resolution::unit_inch);

// --- messages -----------------------------------------------------------------------

void log_message(void* user, cutl::log_level level, const char* message) noexcept
{
    auto* log = static_cast<cutl::log_channel*>(user);
    if (!log) return;
    try {
        CUTL_LOG(log, level) << "mupdf: " << (message && *message ? message : "mupdf error");
    } catch (...) {
    }
}

// MuPDF reports every error it raises here, before it unwinds.
void on_error(void* user, const char* message) { log_message(user, cutl::log_level::error, message); }
void on_warning(void* user, const char* message) { log_message(user, cutl::log_level::warning, message); }

// --- memory ---------------------------------------------------------------------------

// What MuPDF allocates for one document, counted and refused beyond a cap: a
// file of a few kilobytes can hold streams that inflate to gigabytes. The
// context is used by one thread, so the count needs no lock.
struct memory_budget {
    std::size_t used = 0;
    std::size_t cap = 0;
    bool exceeded = false;
    // The system refused a block within the cap, or our stream or the
    // page's user found no memory: the process ran out, not the document.
    bool refused = false;

    bool admits(std::size_t more) noexcept
    {
        if (more <= cap && used <= cap - more) return true;
        exceeded = true;
        return false;
    }
};

// Each block starts with its size, so that free and realloc can count it;
// the header keeps the block's alignment that of malloc.
constexpr std::size_t block_header = alignof(std::max_align_t);

std::size_t& block_size(void* block) noexcept { return *static_cast<std::size_t*>(block); }

void* budget_malloc(void* user, std::size_t size)
{
    auto* budget = static_cast<memory_budget*>(user);
    if (size > SIZE_MAX - block_header || !budget->admits(size)) return nullptr;
    void* block = std::malloc(size + block_header);
    if (!block) {
        budget->refused = true;
        return nullptr;
    }
    block_size(block) = size;
    budget->used += size;
    return static_cast<char*>(block) + block_header;
}

void budget_free(void* user, void* p)
{
    if (!p) return;
    void* block = static_cast<char*>(p) - block_header;
    static_cast<memory_budget*>(user)->used -= block_size(block);
    std::free(block);
}

void* budget_realloc(void* user, void* p, std::size_t size)
{
    if (!p) return budget_malloc(user, size);
    if (size == 0) {
        budget_free(user, p);
        return nullptr;
    }
    auto* budget = static_cast<memory_budget*>(user);
    void* block = static_cast<char*>(p) - block_header;
    const std::size_t was = block_size(block);
    if (size > SIZE_MAX - block_header || (size > was && !budget->admits(size - was))) return nullptr;
    void* moved = std::realloc(block, size + block_header);
    if (!moved) {
        budget->refused = true;
        return nullptr;
    }
    block_size(moved) = size;
    budget->used = budget->used - was + size;
    return static_cast<char*>(moved) + block_header;
}

// Besides the pixels of the page it renders, a document may use as much as
// the pixels of the largest image the service takes (a page may embed one),
// and never less than 64 MB.
std::size_t document_memory() noexcept
{
    constexpr std::uint64_t floor = std::uint64_t{64} << 20;
    const std::int64_t area = decode_limits::max_image_area;
    const std::uint64_t pixels = area > 0 ? std::uint64_t(area) * 4 : 0;
    return static_cast<std::size_t>(std::max(floor, pixels));
}

// --- decoded data ---------------------------------------------------------------------

// What MuPDF's decoding filters give for one document, counted and ended
// beyond a cap: filters chained in a file of kilobytes give gigabytes, which
// cost seconds a gigabyte to inflate and read even when nothing keeps them.
struct data_budget {
    std::uint64_t decoded = 0;
    std::uint64_t cap = 0;
    bool exceeded = false;
};

// A page's streams decode to its content and its images; twice what a
// document may hold is far above what real pages decode.
std::uint64_t document_data() noexcept { return std::uint64_t{document_memory()} * 2; }

struct counted_stream {
    fz_stream* chain;
    data_budget* budget;
};

// Hands on the filter's bytes as they come, as MuPDF's own pass-through
// filters do; past the cap the data ends there.
int next_counted(fz_context* ctx, fz_stream* stm, size_t max)
{
    auto* state = static_cast<counted_stream*>(stm->state);
    data_budget& budget = *state->budget;
    if (budget.exceeded) return EOF;
    const std::size_t n = fz_available(ctx, state->chain, max);
    if (n == 0) return EOF;
    budget.decoded += n;
    if (budget.decoded > budget.cap) {
        budget.exceeded = true;
        return EOF;
    }
    stm->rp = state->chain->rp;
    stm->wp = stm->rp + n;
    state->chain->rp += n;
    stm->pos += static_cast<int64_t>(n);
    return *stm->rp++;
}

void drop_counted(fz_context* ctx, void* state)
{
    auto* counted = static_cast<counted_stream*>(state);
    fz_drop_stream(ctx, counted->chain);
    fz_free(ctx, counted);
}

// The filter's stream behind one that counts, in the contexts of our
// sessions (their user context is the budget).
fz_stream* counted(fz_context* ctx, fz_stream* filter)
{
    auto* budget = static_cast<data_budget*>(fz_user_context(ctx));
    if (!budget) return filter;
    counted_stream* state = nullptr;
    fz_try(ctx)
    {
        state = static_cast<counted_stream*>(fz_calloc(ctx, 1, sizeof(counted_stream)));
    }
    fz_catch(ctx)
    {
        fz_drop_stream(ctx, filter);
        fz_rethrow(ctx);
    }
    state->chain = filter;
    state->budget = budget;
    // A failure here drops the state.
    return fz_new_stream(ctx, state, next_counted, drop_counted);
}

}  // namespace
}  // namespace media

// MuPDF's filters that can give far more bytes than they read, wrapped at
// link time (the imaging library's link options name them): every PDF stream
// and image MuPDF decodes for us passes through one of these.
extern "C" {
fz_stream* __real_fz_open_flated(fz_context* ctx, fz_stream* chain, int window_bits);
fz_stream* __real_fz_open_lzwd(fz_context* ctx, fz_stream* chain, int early_change, int min_bits, int reverse_bits,
                               int old_tiff);
fz_stream* __real_fz_open_rld(fz_context* ctx, fz_stream* chain);
fz_stream* __real_fz_open_faxd(fz_context* ctx, fz_stream* chain, int k, int end_of_line, int encoded_byte_align,
                               int columns, int rows, int end_of_block, int black_is_1);
fz_stream* __real_fz_open_dctd(fz_context* ctx, fz_stream* chain, int color_transform, int l2factor,
                               fz_stream* jpegtables);
fz_stream* __real_fz_open_jbig2d(fz_context* ctx, fz_stream* chain, fz_jbig2_globals* globals, int embedded);

fz_stream* __wrap_fz_open_flated(fz_context* ctx, fz_stream* chain, int window_bits)
{
    return media::counted(ctx, __real_fz_open_flated(ctx, chain, window_bits));
}

fz_stream* __wrap_fz_open_lzwd(fz_context* ctx, fz_stream* chain, int early_change, int min_bits, int reverse_bits,
                               int old_tiff)
{
    return media::counted(ctx, __real_fz_open_lzwd(ctx, chain, early_change, min_bits, reverse_bits, old_tiff));
}

fz_stream* __wrap_fz_open_rld(fz_context* ctx, fz_stream* chain)
{
    return media::counted(ctx, __real_fz_open_rld(ctx, chain));
}

fz_stream* __wrap_fz_open_faxd(fz_context* ctx, fz_stream* chain, int k, int end_of_line, int encoded_byte_align,
                               int columns, int rows, int end_of_block, int black_is_1)
{
    return media::counted(ctx, __real_fz_open_faxd(ctx, chain, k, end_of_line, encoded_byte_align, columns, rows,
                                                   end_of_block, black_is_1));
}

fz_stream* __wrap_fz_open_dctd(fz_context* ctx, fz_stream* chain, int color_transform, int l2factor,
                               fz_stream* jpegtables)
{
    return media::counted(ctx, __real_fz_open_dctd(ctx, chain, color_transform, l2factor, jpegtables));
}

fz_stream* __wrap_fz_open_jbig2d(fz_context* ctx, fz_stream* chain, fz_jbig2_globals* globals, int embedded)
{
    return media::counted(ctx, __real_fz_open_jbig2d(ctx, chain, globals, embedded));
}
}

namespace media {
namespace {

// --- a MuPDF stream over ours -----------------------------------------------------

struct stream_state {
    cutl::io::random_stream* stream;
    unsigned char block[65536];
};

int next_block(fz_context* ctx, fz_stream* stm, size_t)
{
    auto* s = static_cast<stream_state*>(stm->state);
    std::uint64_t done = 0;
    if (s->stream->read(s->block, sizeof s->block, done).failed() || done > sizeof s->block)
        fz_throw(ctx, FZ_ERROR_GENERIC, "read error");
    stm->rp = s->block;
    stm->wp = s->block + done;
    stm->pos += static_cast<int64_t>(done);
    if (done == 0) return EOF;
    return *stm->rp++;
}

void seek_to(fz_context* ctx, fz_stream* stm, int64_t offset, int whence)
{
    auto* s = static_cast<stream_state*>(stm->state);
    std::int32_t origin = cutl::io::seek_begin;
    if (whence == SEEK_CUR) {
        // What the caller has not read yet of the block is behind it.
        offset += stm->pos - (stm->wp - stm->rp);
    } else if (whence == SEEK_END) {
        origin = cutl::io::seek_end;
    } else if (whence != SEEK_SET) {
        fz_throw(ctx, FZ_ERROR_GENERIC, "invalid argument: whence");
    }
    std::uint64_t position = 0;
    if (s->stream->seek(offset, origin, position).failed()) fz_throw(ctx, FZ_ERROR_GENERIC, "seek error");
    stm->pos = static_cast<int64_t>(position);
    stm->rp = stm->wp = s->block;
}

// The caller's stream stays open: it is not the component's to close.
void drop_state(fz_context* ctx, void* state) { fz_free(ctx, state); }

fz_stream* open_stream(fz_context* ctx, cutl::io::random_stream* input)
{
    auto* state = fz_malloc_struct(ctx, stream_state);
    state->stream = input;
    // A failure here drops the state.
    fz_stream* stm = fz_new_stream(ctx, state, next_block, drop_state);
    stm->seek = seek_to;
    return stm;
}

// --- nested forms ---------------------------------------------------------------------

// Loading a page, MuPDF scans it for transparency and overprint through the
// resources of every XObject and pattern that its resources name, and theirs
// in turn, whatever their subtype: a recursion a level without a bound. Some
// 6,100 levels overflow a worker's stack of 1 MiB, 25,500 its 4 MiB under
// sanitizers; real pages nest a few dozen, and MuPDF draws no more than
// some 80 levels.
constexpr int max_form_nesting = 500;

// The resources dictionaries under a page as a graph, with an edge for each
// XObject or pattern that one names, to that one's own resources: walked
// once each, depth first on a stack of our own, for the most XObjects and
// patterns on a way down. A dictionary is known by its object number, or,
// written inside its owner, by the owner's: the two are kept apart. One
// written inside a dictionary that is itself written inside another is met
// once and needs no name. A loop (a strongly connected part, Tarjan's way)
// counts as many levels as it has dictionaries, as MuPDF goes round it once
// from wherever it enters.
struct nesting_walk {
    struct frame {
        pdf_obj* resources;
        int key;    // 0: none
        int index;  // in the order met
        int low;    // the lowest index of an open dictionary that it reaches
        int below;  // the most levels on a way out of its loop, so far
        int section;  // 0 its patterns, 1 its XObjects, 2 done
        int entry;
    };
    struct open_dictionary {
        int key;
        int index;
    };

    fz_context* ctx;
    pdf_document* doc;
    int bound;
    // By key: 0 not met; > 0 open, its index; < 0 done, -1 - its levels.
    int* state = nullptr;
    std::int64_t states = 0;
    frame* frames = nullptr;  // bound + 1 of them
    // The dictionaries met whose loop is not done yet.
    open_dictionary* open = nullptr;
    int opened = 0;
    int open_room = 0;
    int next_index = 1;
    // Once beyond the bound, the walk is over.
    bool beyond = false;
};

int nesting_key(nesting_walk& w, pdf_obj* resources, pdf_obj* owner)
{
    std::int64_t key = 0;
    if (pdf_is_indirect(w.ctx, resources))
        key = std::int64_t{2} * pdf_to_num(w.ctx, resources);
    else if (owner && pdf_is_indirect(w.ctx, owner))
        key = std::int64_t{2} * pdf_to_num(w.ctx, owner) + 1;
    if (key < 2) return 0;
    if (key >= w.states) {
        // Repairing the file while we read it may add objects.
        const std::int64_t states = std::int64_t{2} * pdf_xref_len(w.ctx, w.doc) + 2;
        if (key >= states) return 0;
        w.state = fz_realloc_array(w.ctx, w.state, static_cast<std::size_t>(states), int);
        std::fill(w.state + w.states, w.state + states, 0);
        w.states = states;
    }
    return static_cast<int>(key);
}

void enter(nesting_walk& w, int& depth, pdf_obj* resources, int key)
{
    if (w.opened == w.open_room) {
        const int room = std::max(64, w.open_room * 2);
        w.open = fz_realloc_array(w.ctx, w.open, static_cast<std::size_t>(room), nesting_walk::open_dictionary);
        w.open_room = room;
    }
    const int index = w.next_index++;
    w.open[w.opened++] = {key, index};
    if (key) w.state[key] = index;
    w.frames[depth++] = {resources, key, index, index, 0, 0, 0};
}

// The next XObject or pattern that the frame's dictionary names, or null.
pdf_obj* next_named(fz_context* ctx, nesting_walk::frame& f)
{
    for (; f.section < 2; ++f.section, f.entry = 0) {
        pdf_obj* names = pdf_dict_get(ctx, f.resources, f.section == 0 ? PDF_NAME(Pattern) : PDF_NAME(XObject));
        if (f.entry < pdf_dict_len(ctx, names)) return pdf_dict_get_val(ctx, names, f.entry++);
    }
    return nullptr;
}

// The most levels of XObjects and patterns under the resources that
// `owner` (null: none) holds; beyond the bound, bound + 1.
int nesting_below(nesting_walk& w, pdf_obj* resources, pdf_obj* owner)
{
    fz_context* ctx = w.ctx;
    if (w.beyond) return w.bound + 1;
    if (!pdf_is_dict(ctx, resources)) return 0;
    const int root = nesting_key(w, resources, owner);
    if (root && w.state[root] < 0) return -1 - w.state[root];
    int depth = 0;
    enter(w, depth, resources, root);
    for (;;) {
        nesting_walk::frame& f = w.frames[depth - 1];
        if (pdf_obj* named = next_named(ctx, f)) {
            pdf_obj* inner = pdf_dict_get(ctx, named, PDF_NAME(Resources));
            const int key = pdf_is_dict(ctx, inner) ? nesting_key(w, inner, named) : 0;
            const int seen = key ? w.state[key] : 0;
            if (!pdf_is_dict(ctx, inner)) {
                f.below = std::max(f.below, 1);
            } else if (seen < 0) {
                f.below = std::max(f.below, -seen);
            } else if (seen > 0) {
                // Round the loop: MuPDF enters the XObject, then stops.
                f.low = std::min(f.low, seen);
                f.below = std::max(f.below, 1);
            } else {
                if (depth > w.bound) break;
                enter(w, depth, inner, key);
            }
            continue;
        }
        --depth;
        if (f.low < f.index) {
            // Inside a loop that an open dictionary above it heads.
            nesting_walk::frame& up = w.frames[depth - 1];
            up.low = std::min(up.low, f.low);
            up.below = std::max(up.below, f.below);
            continue;
        }
        int first = w.opened;
        while (first > 0 && w.open[first - 1].index >= f.index) --first;
        const int levels = w.opened - first - 1 + f.below;
        if (levels > w.bound) break;
        for (int i = first; i < w.opened; ++i)
            if (w.open[i].key) w.state[w.open[i].key] = -1 - levels;
        w.opened = first;
        if (depth == 0) return levels;
        nesting_walk::frame& up = w.frames[depth - 1];
        up.below = std::max(up.below, 1 + levels);
    }
    w.beyond = true;
    return w.bound + 1;
}

// The appearance stream counts as a level. MuPDF's overprint scan also
// reads the resources that the appearance's resources name.
int appearance_nesting(nesting_walk& w, pdf_obj* appearance)
{
    pdf_obj* resources = pdf_dict_get(w.ctx, appearance, PDF_NAME(Resources));
    const int own = 1 + nesting_below(w, resources, appearance);
    return std::max(own, nesting_below(w, pdf_dict_get(w.ctx, resources, PDF_NAME(Resources)), resources));
}

// The deepest nesting of XObjects and patterns under the page's resources
// and the appearances of its annotations (any of them, in any state); stops
// beyond the bound.
int form_nesting(fz_context* ctx, pdf_document* doc, pdf_obj* page, int bound)
{
    nesting_walk w{ctx, doc, bound};
    int deepest = 0;
    fz_var(w);
    fz_var(deepest);
    fz_try(ctx)
    {
        w.frames = fz_malloc_array(ctx, static_cast<std::size_t>(bound) + 1, nesting_walk::frame);
        deepest = nesting_below(w, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)), nullptr);
        pdf_obj* annotations = pdf_dict_get(ctx, page, PDF_NAME(Annots));
        for (int i = 0, n = pdf_array_len(ctx, annotations); i < n && deepest <= bound; ++i) {
            pdf_obj* appearances = pdf_dict_get(ctx, pdf_array_get(ctx, annotations, i), PDF_NAME(AP));
            for (pdf_obj* kind : {PDF_NAME(N), PDF_NAME(R), PDF_NAME(D)}) {
                // A stream, or streams by the annotation's state.
                pdf_obj* shown = pdf_dict_get(ctx, appearances, kind);
                if (pdf_is_stream(ctx, shown)) {
                    deepest = std::max(deepest, appearance_nesting(w, shown));
                    continue;
                }
                for (int j = 0, states = pdf_dict_len(ctx, shown); j < states && deepest <= bound; ++j) {
                    pdf_obj* state = pdf_dict_get_val(ctx, shown, j);
                    if (pdf_is_stream(ctx, state)) deepest = std::max(deepest, appearance_nesting(w, state));
                }
            }
        }
    }
    fz_always(ctx)
    {
        fz_free(ctx, w.open);
        fz_free(ctx, w.frames);
        fz_free(ctx, w.state);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
    return deepest;
}

// Loading a page, MuPDF looks up the named destination of each link in the
// catalog's tree of names, recursing without a bound and, where the name is
// missing, trying each branch twice: a chain some 20,000 nodes deep
// overflows a worker's stack, one of 40 runs for days. Nothing here follows
// links, so the document held in memory (never written back) loses its tree.
void forget_named_destinations(fz_context* ctx, pdf_document* doc)
{
    pdf_obj* names = pdf_dict_get(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)), PDF_NAME(Names));
    if (pdf_is_dict(ctx, names)) pdf_dict_del(ctx, names, PDF_NAME(Dests));
}

// --- one document, one page ------------------------------------------------------

// What a rendering hands to its user: the pixmap's rows and, when asked
// for, the page as PNG.
struct rendered {
    unsigned char* samples = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    const unsigned char* png = nullptr;
    std::size_t png_size = 0;
};

// One call into MuPDF. Everything MuPDF makes lives between the start and
// the end of `run`, which neither holds nor calls anything that a MuPDF
// error could unwind past without cleaning up.
struct session {
    // what to do
    cutl::io::random_stream* input = nullptr;
    cutl::log_channel* log = nullptr;
    int page = 0;
    bool render = false;
    bool alpha = false;
    bool png = false;
    std::uint32_t box_width = 0;  // 0: no limit in that direction
    std::uint32_t box_height = 0;
    // takes the pixels; false when it could not
    std::function<bool(const rendered&)> take;

    // the largest rendering allowed, in pixels
    std::int64_t max_area = decode_limits::max_image_area;

    // what MuPDF may allocate (render_page adds the page's pixels) and decode
    memory_budget memory;
    data_budget data;

    // what came out
    bool failed = false;
    bool too_many_scans = false;  // a JPEG image of the page
    bool too_large = false;
    bool too_deep = false;  // forms nested beyond max_form_nesting
    std::uint32_t refused_width = 0;  // the size of a rendering over max_area
    std::uint32_t refused_height = 0;
    int page_count = 0;
    fz_rect bounds{};
};

// The scale that fits the page into the box; 1 without a box.
float zoom_for(const session& s, float width, float height) noexcept
{
    const float x = s.box_width ? static_cast<float>(s.box_width) / width : 0;
    const float y = s.box_height ? static_cast<float>(s.box_height) / height : 0;
    if (x > 0 && y > 0) return std::min(x, y);
    if (x > 0) return x;
    if (y > 0) return y;
    return 1;
}

// The pixels to the session's user; nothing may unwind through MuPDF.
bool hand_over(session& s, const rendered& r) noexcept
{
    try {
        return s.take(r);
    } catch (const std::bad_alloc&) {
        s.memory.refused = true;
    } catch (...) {
    }
    return false;
}

void render_page(fz_context* ctx, session& s, fz_page* page, fz_pixmap*& pix, fz_device*& dev, fz_buffer*& png)
{
    const float width = s.bounds.x1 - s.bounds.x0;
    const float height = s.bounds.y1 - s.bounds.y0;
    const float zoom = zoom_for(s, width, height);
    const fz_matrix ctm = fz_scale(zoom, zoom);
    const fz_irect box = fz_round_rect(fz_transform_rect(s.bounds, ctm));
    const std::uint64_t w = static_cast<std::uint64_t>(std::max(0, box.x1 - box.x0));
    const std::uint64_t h = static_cast<std::uint64_t>(std::max(0, box.y1 - box.y0));
    if (w == 0 || h == 0) fz_throw(ctx, FZ_ERROR_GENERIC, "the rendered page has no pixels");
    if (s.max_area < 0 || w * h > static_cast<std::uint64_t>(s.max_area)) {
        s.too_large = true;
        s.refused_width = static_cast<std::uint32_t>(w);
        s.refused_height = static_cast<std::uint32_t>(h);
        fz_throw(ctx, FZ_ERROR_GENERIC, "the rendered page is larger than the image limit");
    }
    s.memory.cap += static_cast<std::size_t>(w * h * 4);
    pix = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), box, nullptr, s.alpha ? 1 : 0);
    fz_set_pixmap_resolution(ctx, pix, 72, 72);
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_run_page(ctx, page, dev, ctm, nullptr);
    fz_close_device(ctx, dev);
    rendered r;
    r.samples = fz_pixmap_samples(ctx, pix);
    r.width = static_cast<std::uint32_t>(fz_pixmap_width(ctx, pix));
    r.height = static_cast<std::uint32_t>(fz_pixmap_height(ctx, pix));
    r.stride = static_cast<std::uint32_t>(fz_pixmap_stride(ctx, pix));
    if (s.png) {
        png = fz_new_buffer_from_pixmap_as_png(ctx, pix, fz_default_color_params);
        unsigned char* data = nullptr;
        r.png_size = fz_buffer_storage(ctx, png, &data);
        r.png = data;
    }
    if (!hand_over(s, r)) fz_throw(ctx, FZ_ERROR_GENERIC, "the rendered page could not be written");
}

void run(session& s)
{
    (void)detail::take_jpeg_scan_refusal();
    (void)jpeg::take_large_refusal();
    s.memory = memory_budget{};
    s.memory.cap = document_memory();
    s.data = data_budget{};
    s.data.cap = document_data();
    const fz_alloc_context allocator{&s.memory, budget_malloc, budget_realloc, budget_free};
    // MuPDF keeps the images a page draws in its store, and frees nothing of
    // an unlimited one when an allocation is refused: a page of images that
    // each fit would meet the cap with what it no longer needs.
    fz_context* ctx = fz_new_context(&allocator, nullptr, s.memory.cap / 4);
    if (!ctx) {
        log_message(s.log, cutl::log_level::error, "cannot create mupdf context");
        s.failed = true;
        return;
    }
    fz_set_user_context(ctx, &s.data);
    fz_set_error_callback(ctx, on_error, s.log);
    fz_set_warning_callback(ctx, on_warning, s.log);
    fz_set_aa_level(ctx, 8);
    fz_stream* stm = nullptr;
    pdf_document* doc = nullptr;
    fz_page* page = nullptr;
    fz_pixmap* pix = nullptr;
    fz_device* dev = nullptr;
    fz_buffer* png = nullptr;
    fz_var(stm);
    fz_var(doc);
    fz_var(page);
    fz_var(pix);
    fz_var(dev);
    fz_var(png);
    fz_try(ctx)
    {
        stm = open_stream(ctx, s.input);
        doc = pdf_open_document_with_stream(ctx, stm);
        // Documents with an empty user password open without one.
        if (pdf_needs_password(ctx, doc) && !pdf_authenticate_password(ctx, doc, ""))
            fz_throw(ctx, FZ_ERROR_GENERIC, "the document needs a password");
        s.page_count = fz_count_pages(ctx, &doc->super);
        if (s.page_count < 1) fz_throw(ctx, FZ_ERROR_GENERIC, "the document has no pages");
        if (s.page < 0 || s.page >= s.page_count)
            fz_throw(ctx, FZ_ERROR_GENERIC, "no page %d in a document of %d", s.page + 1, s.page_count);
        forget_named_destinations(ctx, doc);
        // Before MuPDF loads the page, which recurses through its forms.
        if (form_nesting(ctx, doc, pdf_lookup_page_obj(ctx, doc, s.page), max_form_nesting) > max_form_nesting) {
            s.too_deep = true;
            fz_throw(ctx, FZ_ERROR_GENERIC, "forms nested deeper than %d", max_form_nesting);
        }
        page = fz_load_page(ctx, &doc->super, s.page);
        s.bounds = fz_bound_page(ctx, page);
        // Also catches NaN sides; a page without area cannot be scaled.
        if (!(s.bounds.x1 - s.bounds.x0 > 0) || !(s.bounds.y1 - s.bounds.y0 > 0))
            fz_throw(ctx, FZ_ERROR_GENERIC, "the page has no area");
        if (s.render) render_page(ctx, s, page, pix, dev, png);
    }
    fz_always(ctx)
    {
        fz_drop_buffer(ctx, png);
        fz_drop_device(ctx, dev);
        fz_drop_pixmap(ctx, pix);
        fz_drop_page(ctx, page);
        fz_drop_document(ctx, doc ? &doc->super : nullptr);
        fz_drop_stream(ctx, stm);
    }
    fz_catch(ctx)
    {
        // MuPDF has already reported the reason through on_error.
        s.failed = true;
    }
    fz_drop_context(ctx);
    // MuPDF passes by some errors inside a page, such as an image it could
    // not read; a page drawn without what cost too much is no rendering of it.
    s.too_many_scans = detail::take_jpeg_scan_refusal();
    // libjpeg, refused a block for an image of the page, tells MuPDF only
    // that the image failed.
    if (jpeg::take_large_refusal()) s.memory.refused = true;
    if (s.memory.exceeded) {
        log_message(s.log, cutl::log_level::error,
                    ("more than " + std::to_string(s.memory.cap >> 20) + " MB for one document").c_str());
    }
    if (s.data.exceeded) {
        log_message(s.log, cutl::log_level::error,
                    ("more than " + std::to_string(s.data.cap >> 20) + " MB of data decoded for one document").c_str());
    }
    if (s.memory.exceeded || s.data.exceeded || s.too_many_scans || s.memory.refused) s.failed = true;
}

// The failure of a call, in the component's own words unless the document
// cost more than it may.
[[noreturn]] void throw_failure(const session& s, const char* text)
{
    if (s.memory.exceeded) throw decode_limit_error("pdf memory exceeds " + std::to_string(s.memory.cap >> 20) + " mb");
    if (s.data.exceeded) throw decode_limit_error("pdf data exceeds " + std::to_string(s.data.cap >> 20) + " mb");
    if (s.too_deep) throw decode_limit_error("pdf forms nested deeper than " + std::to_string(max_form_nesting));
    if (s.too_many_scans) throw decode_limit_error("jpeg scans exceed " + std::to_string(jpeg_decoder::max_scans));
    if (s.memory.refused) throw std::bad_alloc();
    throw std::runtime_error(text);
}

// The natural size of the page, as a descriptor.
bitmap_info page_descriptor(const session& s)
{
    const fz_irect box = fz_round_rect(s.bounds);
    bitmap_info info({static_cast<std::uint32_t>(std::abs(box.x1 - box.x0)), static_cast<std::uint32_t>(std::abs(box.y1 - box.y0))},
                     pixel_formats::rgba32_premultiplied, 0, points_per_inch);
    info.stride = info.width * 4;
    info.page_count = static_cast<std::uint32_t>(s.page_count);
    return info;
}

}  // namespace

// --- decoder --------------------------------------------------------------------------

mupdf_decoder::mupdf_decoder(std::shared_ptr<imaging_context> context)
    : image_decoder(class_name(), std::move(context))
{
}

std::shared_ptr<image_decoder> mupdf_decoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<mupdf_decoder>(std::move(context));
}

void mupdf_decoder::read_info(cutl::io::sequential_stream* input)
{
    clear_info();
    if (!input) throw std::invalid_argument("undefined argument");
    detail::seekable_input in(input, detail::max_memory_input);
    session s;
    s.input = in.get();
    s.log = log();
    if (s.input) run(s);
    if (!s.input || s.failed) throw_failure(s, "cannot identify pdf doc");
    source_info = page_descriptor(s);
}

void mupdf_decoder::decode(const decode_request& request, cutl::io::sequential_stream* input,
                           cutl::io::sequential_stream* output)
{
    clear_info();
    if (!input || !output) throw std::invalid_argument("undefined argument");
    if (static_cast<std::int32_t>(request.width) < 0 || static_cast<std::int32_t>(request.height) < 0)
        throw std::runtime_error("invalid bitmap size");
    detail::seekable_input in(input, detail::max_memory_input);
    session s;
    s.input = in.get();
    s.log = log();
    s.page = static_cast<int>(std::min<std::uint32_t>(request.page, 0x7FFFFFFF));
    s.render = true;
    s.alpha = true;
    s.box_width = request.width;
    s.box_height = request.height;
    const pixel_format wanted = request.pixel_format;
    s.take = [&](const rendered& r) {
        const bitmap_info pixels({r.width, r.height}, pixel_formats::rgba32_premultiplied, r.stride, points_per_inch);
        if (!wanted.is_complete() || wanted == pixel_formats::rgba32_premultiplied) {
            output_info = pixels;
            return write_all(output, r.samples, pixels.byte_size());
        }
        raster_data_cursor cursor({pixels, r.samples});
        raster_converter converter;
        converter.attach(&cursor, wanted);
        std::uint64_t rows = 0;
        while (converter.next()) {
            const bitmap_band band = converter.band();
            if (!write_all(output, band.data, band.byte_size())) return false;
            rows += band.rows;
        }
        output_info = converter.info();
        // A format the converter does not make gives no rows.
        return rows == r.height && output_info.format == wanted;
    };
    if (s.input) run(s);
    // Logs the sizes.
    if (s.too_large) (void)within_area_limit(s.refused_width, s.refused_height);
    if (!s.input || s.failed) {
        output_info.clear();
        throw_failure(s, "cannot render pdf doc");
    }
    source_info = page_descriptor(s);
}

// --- metadata reader -------------------------------------------------------------

mupdf_metareader::mupdf_metareader(std::shared_ptr<imaging_context> context)
    : metadata_reader(class_name(), std::move(context))
{
}

std::shared_ptr<metadata_reader> mupdf_metareader::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<mupdf_metareader>(std::move(context));
}

void mupdf_metareader::read(const metadata_options& options, const image_source& source)
{
    clear_metadata();
    if (!source.stream || source.mime.id == mime_id::none) throw std::invalid_argument("undefined argument");
    fill(options, source, false);
}

void mupdf_metareader::extract(const metadata_options& options, const image_source& source, cutl::io::sequential_stream*)
{
    clear_metadata();
    if (!source.stream || source.mime.id == mime_id::none) throw std::invalid_argument("undefined argument");
    fill(options, source, options.thumbnail);
}

void mupdf_metareader::fill(const metadata_options& options, const image_source& source, bool thumbnail)
{
    detail::seekable_input in(source.stream, detail::max_memory_input);
    if (!in.get()) return;
    session s;
    s.input = in.get();
    s.log = log();
    s.render = thumbnail;
    s.png = thumbnail;
    const bool box = options.thumbnail_width != 0 && options.thumbnail_height != 0;
    s.box_width = box ? options.thumbnail_width : default_thumbnail_side;
    s.box_height = box ? options.thumbnail_height : default_thumbnail_side;
    s.take = [this](const rendered& r) {
        metadata.thumbnail.size = 0;
        metadata.thumbnail.append(r.png, r.png_size);
        metadata.thumbnail_width = r.width;
        metadata.thumbnail_height = r.height;
        return r.png_size != 0;
    };
    run(s);
    if (s.failed) {
        clear_metadata();
        // A document that could not be read for want of memory is no
        // document without metadata.
        if (s.memory.refused) throw std::bad_alloc();
        return;
    }
    const bitmap_info page = page_descriptor(s);
    metadata.mime = mime;
    metadata.resolution = points_per_inch;
    metadata.width = page.width;
    metadata.height = page.height;
    metadata.page_count = s.page_count;
    if (thumbnail) {
        metadata.has_thumbnail = true;
        metadata.thumbnail_extension = ".png";
        metadata.thumbnail_mime = "image/png";
    }
}

}  // namespace media
