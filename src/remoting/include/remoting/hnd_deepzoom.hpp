#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/regex.hpp>

#include <mediacat/lock_table.hpp>
#include <mediacat/tile_cache.hpp>
#include <tiling/pivot.hpp>

#include <remoting/response_handler.hpp>

// Deep Zoom of single items and the catalog as one zoomable collection.
// Every handler takes GET only; each compiles its capture pattern once,
// while the route table is built.
namespace media::remoting {

// What the item handlers share: the path's catalog (group 1) and item
// (group 2), locked shared for the length of the request, and its tile file.
//
// They run on the HTTP thread that read the request and go on on the
// blocking pool only when a lock they need is held, the engine's (a catalog
// opening), the repository's (a commit) or the item's (a batch rewriting its
// files), or when the item's tile file has to be indexed (its directory and
// description read) or the tile is more than a brief copy (a large or
// deflated entry), which the pool reads. On the HTTP thread they copy no
// more than a tile's stored bytes from the item's local file, as a static
// file server reads on its serving threads.
class item_tile_handler : public response_handler {
public:
    void handle(request_context& context) final;

protected:
    struct found_tile_file {
        media::cataloging::catalog_ptr owner;
        media::cataloging::media_item_ptr item;
        // Held while the file is read: an import replaces it under the
        // exclusive lock.
        media::cataloging::locked_record_ptr lock;
        std::string path;  // of its tile file
        boost::smatch groups;
    };
    enum class found_state {
        located,   // the tile file's path is known
        answered,  // status 404 set
        busy,      // a lock was held and wait was false; nothing answered
    };

    // Answers the request; false, with nothing answered, when wait is false
    // and a lock it needs is held or the tile file has more to read than a
    // brief copy.
    virtual bool serve(request_context& context, bool wait) = 0;

    // 404 when the path, the catalog or the item is not there, or the item
    // has no tile file.
    static found_state locate_tile_file(request_context& context, const boost::regex& pattern, found_tile_file& found,
                                        bool wait);
    // Runs open (of the tile file); false, with status 404, when the file has
    // been deleted. A file that cannot be opened, or is no tile file, throws.
    static bool opened(request_context& context, const std::function<void()>& open);
};

// GET /catalog/<catid>/_tile/<item id>.dzi: the descriptor of the item's
// tile file, with its image size, tile size, overlap and format.
class hnd_dzi : public item_tile_handler {
public:
    static std::shared_ptr<response_handler> create();
    static void init_pattern();

protected:
    bool serve(request_context& context, bool wait) override;
};

// GET /catalog/<catid>/_tile/<item id>_files/<level>/<column>_<row>.jpg: one
// tile, copied from the item's tile file; 404 for one the file does not hold.
class hnd_dztile_item : public item_tile_handler {
public:
    static std::shared_ptr<response_handler> create();
    static void init_pattern();

protected:
    bool serve(request_context& context, bool wait) override;
};

// What the collection handlers share: the path's catalog (group 1) and its
// collection of all items or of the selection (group 2, "all" or "sel"),
// from the tile cache.
class collection_handler : public response_handler {
protected:
    struct found_collection {
        media::cataloging::catalog_ptr owner;
        // With what earlier requests made of the collection.
        std::shared_ptr<media::tiling::cached_collection> kept;
        boost::smatch groups;
    };

    // False, with status 404, when the path, the catalog or the collection
    // is not there.
    static bool find_collection(request_context& context, const boost::regex& pattern, found_collection& found);
};

// What the collection documents share: each is written once per built
// collection and kept with it. A request for one kept is answered on the
// HTTP thread that read it, as a static file would be; the others (one that
// builds the collection, or writes the document, or finds a lock held) go
// on on the blocking pool.
class collection_document_handler : public collection_handler {
public:
    void handle(request_context& context) final;

protected:
    virtual const boost::regex& pattern() const = 0;
    virtual int kind() const = 0;
    // Writes the document of the collection found; false when the writer fails.
    virtual bool write(const found_collection& found, std::string& out) const = 0;

private:
    // False, with nothing answered, when the document is not kept or a
    // lock it needs is held.
    bool answer_kept(request_context& context) const;
    void answer(request_context& context) const;
};

// GET /catalog/<catid>/_tile/<all|sel>.cxml: the collection description of
// all items or of the selection.
class hnd_cxml : public collection_document_handler {
public:
    static std::shared_ptr<response_handler> create();
    static void init_pattern();

protected:
    const boost::regex& pattern() const override;
    int kind() const override;
    bool write(const found_collection& found, std::string& out) const override;
};

// GET /catalog/<catid>/_tile/<all|sel>.dzc: the Deep Zoom collection.
class hnd_dzc : public collection_document_handler {
public:
    static std::shared_ptr<response_handler> create();
    static void init_pattern();

protected:
    const boost::regex& pattern() const override;
    int kind() const override;
    bool write(const found_collection& found, std::string& out) const override;
};

// GET /catalog/<catid>/_tile/<all|sel>_files/<level>/<column>_<row>.jpg: one
// tile of the collection's canvas, composed from the items' tile files and
// kept with the collection.
class hnd_dztile_coll : public collection_handler {
public:
    static std::shared_ptr<response_handler> create();
    static void init_pattern();
    void handle(request_context& context) override;
};

}  // namespace media::remoting
