// Why a receiving end gave nothing without waiting; shared by the task channels and the
// plain-thread channel (this header brings in nothing).
#pragma once

namespace orrvik_server::runtime {

/// Why a receiving end's `try_recv` gave nothing.
enum class RecvError {
  Empty,   // nothing has come yet
  Closed,  // nothing will come: the senders are gone and everything sent was taken
};

}  // namespace orrvik_server::runtime
