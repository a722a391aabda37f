/*
 * Turns one macro list of name and text pairs into a class whose string members hold the words and
 * JSON fragments of the RPC protocol. The list is the single place to edit: an entry added there
 * becomes a member without any change to the class. Callers reach the strings through a shared
 * pointer from the static accessor, which makes the record on first need. The list macro stays
 * defined after the header, so an including file can expand it again with a macro of its own.
 */
#pragma once

#include <memory>
#include <string>

namespace media::remoting {

// Every JSON name and fixed text that the dispatcher and the commands use.
#define ZANDOR_RPC_NAMES(X)                                                                                     \
    X(available, "available") X(cancelled, "cancelled") X(catid, "catid") X(complete, "complete")              \
    X(compress, "compress") X(copy_file, "copyFile") X(copy_meta, "copyMeta") X(count, "count")                \
    X(create_preview, "createPreview") X(create_thumb, "createThumb") X(create_tile, "createTile")              \
    X(dbid, "dbid") X(decode, "decode") X(delete_files, "deleteFiles") X(depth, "depth")                       \
    X(description, "description") X(device, "device") X(devobj, "devobj") X(dir, "dir") X(end, "end")          \
    X(error, "error") X(extract_meta, "extractMeta") X(extract_pages, "extractPages")                          \
    X(file_filter, "fileFilter") X(filter, "filter") X(first, "first") X(flat, "flat") X(folder, "folder")     \
    X(folder_filter, "folderFilter") X(format, "format") X(gt, "gt") X(gte, "gte") X(height, "height")         \
    X(id, "id") X(ignore_exif_thumb, "ignoreExifThumb") X(import_file, "importFile") X(import_, "import")      \
    X(interpol, "interpol") X(items, "items") X(jsonrpc, "jsonrpc") X(key, "key") X(keys, "keys")              \
    X(layout, "layout") X(legacy, "legacy") X(limit, "limit") X(log_path, "logPath") X(lt, "lt")               \
    X(lte, "lte") X(manufacturer, "manufacturer") X(media, "media") X(meta_format, "metaFormat")               \
    X(method, "method") X(modified, "modified") X(name, "name") X(null, "null") X(omit_hidden, "omitHidden")   \
    X(op, "op") X(optimize, "optimize") X(params, "params") X(parent, "parent") X(path, "path")                \
    X(pause, "pause") X(persist, "persist") X(pixel, "pixel") X(prefix, "prefix")                              \
    X(preview_size, "previewSize") X(priority, "priority") X(procid, "procid") X(profile, "profile")           \
    X(quality, "quality") X(range, "range") X(reason, "reason") X(result, "result") X(reverse, "reverse")      \
    X(review, "review") X(root_filter, "rootFilter") X(jsonrpc_version, "2.0")                                 \
    X(error_code_head, "{\"code\":") X(id_head, ",\"id\":") X(message_head, "\"message\":")                   \
    X(reply_head, "{\"jsonrpc\":\"2.0\",\"") X(scan, "scan") X(scanpd, "scanpd") X(scanfs, "scanfs")          \
    X(scheme, "scheme") X(size, "size") X(source, "source") X(start, "start") X(stats, "stats")                \
    X(status_code, "statusCode") X(sync, "sync") X(thumb_size, "thumbSize") X(type, "type") X(value, "value") \
    X(values, "values") X(vel, "vel") X(vol, "vol") X(version, "version") X(width, "width")

// The process-wide vocabulary record; read-only after construction.
class rpc_properties {
public:
// X(copy_file, "copyFile") becomes: const std::string copy_file = "copyFile"; The semicolon is
// part of the macro because the list puts nothing between its entries. The const members also rule
// out assigning one record to another.
#define ZANDOR_RPC_MEMBER(member, text) const std::string member = text;
    // Members are initialised in list order, and a name listed twice does not compile. Commas
    // inside a quoted text, as in id_head, do not split the macro's arguments.
    ZANDOR_RPC_NAMES(ZANDOR_RPC_MEMBER)
#undef ZANDOR_RPC_MEMBER

    static void create_instance();
    // The record, made first when there is none.
    static std::shared_ptr<rpc_properties> instance();
    // A caller still holding a pointer from instance() keeps its record alive; a bare reference to
    // a member does not.
    static void release_instance();
};

}  // namespace media::remoting
