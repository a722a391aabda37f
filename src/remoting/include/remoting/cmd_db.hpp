#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
    // A read that neither the engine nor the database holds up, of a value
    // that is not large (media::ldb::database::large_value): a large one is
    // read, and its reply made, on the pool as work that may wait.
    bool execute_at_once(rpc_request& request) override;
};

class db_write_group;

// What the write of a value of that many bytes over one as large holds
// beside its parse, at the most: the call's, then the settle's.
std::uint64_t db_write_room(std::uint64_t value) noexcept;

// The writes of one key. On the pool, consecutive ones of a round to the
// same database are written together, each still answered as if alone.
class cmd_db_write : public rpc_command {
public:
    void execute(rpc_request& request) override;
    // An asynchronous write that nothing holds up (database::apply_at_once).
    bool execute_at_once(rpc_request& request) override;
    bool join(const rpc_request& request, pool_round& round) override;

protected:
    explicit cmd_db_write(std::int32_t type) noexcept : type_(type) {}

private:
    const std::int32_t type_;  // a media::ldb::row_type
    std::shared_ptr<db_write_group> group_;  // once joined
    std::size_t index_ = 0;                  // of the write in group_
    std::string dbid_;
    std::string key_;
};

// "db_put": writes "value" under "key", replacing any value.
class cmd_db_put : public cmd_db_write {
public:
    cmd_db_put() noexcept;
    static std::shared_ptr<rpc_command> create();
};

// "db_ins": writes only when "key" is absent; 409 otherwise.
class cmd_db_ins : public cmd_db_write {
public:
    cmd_db_ins() noexcept;
    static std::shared_ptr<rpc_command> create();
};

// "db_del": deletes "key"; an absent key is no failure.
class cmd_db_del : public cmd_db_write {
public:
    cmd_db_del() noexcept;
    static std::shared_ptr<rpc_command> create();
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
