#pragma once

#include <memory>

#include <remoting/rpc_command.hpp>

namespace media::remoting {

// "set_selection": the items of a range list become the catalog's selection.
class cmd_set_selection : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "get_selection": one page of item rows of all items ("*") or of the
// selection ("?").
class cmd_get_selection : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "get_stats": one page of item statistics rows.
class cmd_get_stats : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "remove_items": takes the items of a range list out of the catalog (and
// its database), optionally deleting their derived files.
class cmd_remove_items : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

}  // namespace media::remoting
