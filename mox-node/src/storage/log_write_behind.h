#pragma once
// Writes the encrypted database's log behind SQLite's back (see encrypted_vfs.h): its frames are
// sealed and written on a thread of the caller's choosing, in order, while SQLite goes on.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace mox::node::storage {

class LogState;

// While one lives, the frames written to the log at `walPath` (by any connection of this process
// to its database) are queued and the write returns at once; `writer` seals and writes them, in
// the order they came. Readers of the log in this process (another connection, a checkpoint,
// recovery) see a queued frame as if it were in the file, and the log's size, truncation, sync
// and close wait for the writes queued before them, so a sync still covers every commit made
// before it. A write that fails marks the log failed: every later write, read, size, truncation
// and sync of it reports an I/O error until all its connections have closed.
//
// Another process would see only what reached the file: the database must be this process's
// alone while it lives (the node's data folder is). One per database.
class LogWriteBehind {
 public:
  LogWriteBehind(const std::string& walPath, boost::asio::any_io_executor writer);
  // Waits for the queued writes; later ones go to the file on the caller's thread again.
  ~LogWriteBehind();
  LogWriteBehind(const LogWriteBehind&) = delete;
  LogWriteBehind& operator=(const LogWriteBehind&) = delete;

  // Waits until every log write queued before the call is in the file (not yet on the disk:
  // that is a sync's work). False when a write failed (it was logged).
  bool drain();

 private:
  std::shared_ptr<LogState> _state;
};

}  // namespace mox::node::storage
