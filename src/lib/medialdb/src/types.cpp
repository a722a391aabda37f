/*
 * Appends rows to a list and keeps its count in step with them.
 */
#include <medialdb/types.hpp>

#include <stdexcept>

namespace media::ldb {

void db_row_list::append(std::shared_ptr<db_row> row)
{
    if (!row) throw std::invalid_argument("row cannot be null");
    rows.push_back(std::move(row));
    // Raised last, so a push that throws leaves the count unchanged.
    ++count;
}

void db_row_list::append(std::int32_t type, std::string key, std::string value)
{
    append(std::make_shared<db_row>(db_row{type, std::move(key), std::move(value)}));
}

}  // namespace media::ldb
