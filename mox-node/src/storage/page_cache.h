#pragma once
// SQLite's own page cache, with one cost taken out of every commit.
//
// When a b-tree split leaves its new pages out of order, SQLite swaps two of them through a
// spare page number (the page of the locking byte, at 1 GiB), and the default cache then
// remembers that number as the highest it has held. At the end of each transaction SQLite
// asks the cache to drop the pages past the end of the database; with that number remembered,
// the default cache walks every page it holds to find none. With a cache of thousands of pages
// that walk took a tenth of the event loop's time under a stream of transfers.
//
// This cache is the default one, wrapped: it knows the highest page number it actually holds
// (the swap's spare number counts only while a page sits there) and passes a request to drop
// pages on only when some may be past the limit.

namespace mox::node::storage {

// Puts the wrapped cache in place. Before SQLite starts (sqlite3_initialize); false when SQLite
// had started already, which leaves the default cache in use.
bool installPageCache();

}  // namespace mox::node::storage
