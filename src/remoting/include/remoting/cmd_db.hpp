#pragma once

#include <memory>

#include <remoting/rpc_command.hpp>

// The client's key-value databases: their life (open, close, drop) and their
// records. Keys and values travel as texts; a missing key or an existing one
// is part of a normal result, not an error.
namespace media::remoting {

// "open_db": {"dbid", "path", "logPath"} of the database of the folder "path",
// opened (and created) when it is not open yet.
class cmd_open_db : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "close_db": {"dbid"}; a dbid under which nothing is open is no error.
class cmd_close_db : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "drop_db": closes the database and deletes the store's own files in its
// folder; {"dbid", "dirs", "files"} with the counts of what happened.
class cmd_drop_db : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "db_get": {"dbid", "key", "value"}; an absent key gives "value" null and
// the failure members "error", "reason", "statusCode".
class cmd_db_get : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "db_put": writes "value" under "key", replacing any value.
class cmd_db_put : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "db_ins": writes only when "key" is absent; 409 otherwise.
class cmd_db_ins : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "db_del": deletes "key"; an absent key is no failure.
class cmd_db_del : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "db_query": {"dbid", "count", "items"} of a walk over a key range.
class cmd_db_query : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "db_batch": the "items" rows ("put", "ins", "del") in one atomic write.
class cmd_db_batch : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

}  // namespace media::remoting
