// What names each picture a server pushed: its current picture table and every open
// dialog. A picture is wanted while anything names it; once the last of them lets go, it
// is forgotten here (named again later, it is offered again) and the in-world session is
// told to drop it, so that a server replacing its tables cannot fill the picture store with
// pictures nothing shows any more. Shared by the session task and its decoding jobs: a
// decode that finishes after its picture was let go sends nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/dialog/dialog.h"
#include "client/net/events.h"
#include "client/net/offers.h"
#include "core/proto/records.h"

namespace client::net {

/// Who names pictures: the open dialog of that form name, or (none) the picture table.
using PictureNamer = std::optional<std::string>;

class PictureNames {
 public:
  explicit PictureNames(std::size_t max_dialogs = dialog::kMaxOpenDialogs)
      : max_dialogs_(max_dialogs) {}

  /// Makes `hashes` (repeats allowed) all that `namer` names, in place of what it named
  /// before. The pictures nothing names any more are forgotten and sent as one
  /// `Event::PicturesGone`, under the lock that `deliver` takes. False, changing nothing,
  /// for a dialog not open yet while `max_dialogs` are: the in-world session does not
  /// open it either.
  bool name(const PictureNamer& namer, std::span<const Hash> hashes, Outbox& events);
  /// Lets go of everything `namer` names (a dialog closed), as `name` does.
  void forget(const PictureNamer& namer, Outbox& events);

  bool named(const Hash& hash) const;
  /// Whether a decode was queued for `hash` since it was last named anew.
  bool offered(const Hash& hash) const;
  /// Notes that a decode was queued for the named `hash`.
  void set_offered(const Hash& hash);
  /// Sends the decoded picture `hash` as `event`; false, sending nothing, once nothing names
  /// it.
  bool deliver(const Hash& hash, Event event, Outbox& events);

 private:
  struct Entry {
    std::uint32_t namers = 0;  // the table and the open dialogs that name it
    bool offered = false;
  };
  /// Takes one namer off each of `hashes` and sends those left without one.
  void let_go(const std::vector<Hash>& hashes, Outbox& events);
  std::size_t open_dialogs() const;  // under the lock

  const std::size_t max_dialogs_;
  mutable std::mutex mutex_;                          // guards both below
  std::map<Hash, Entry> entries_;                     // every named picture
  std::map<PictureNamer, std::vector<Hash>> namers_;  // what each names, each hash once
};

}  // namespace client::net
