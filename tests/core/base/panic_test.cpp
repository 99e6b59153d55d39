// The guard at the top of thread bodies: one report per escaping exception, with its
// message and the guarding line, and the exception handed back to the site.
#include "core/base/panic.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/core/support/panic_capture.h"

namespace orrvik_core::panic {
namespace {

using orrvik_core::testing::PanicCapture;
using orrvik_core::testing::thrown_kinds;

TEST(PanicGuard, ABodyThatReturnsReportsNothing) {
  PanicCapture capture;
  bool ran = false;
  EXPECT_FALSE(guard([&] { ran = true; }));
  EXPECT_TRUE(ran);
  report_error(nullptr);
  EXPECT_TRUE(capture.reports().empty());
}

TEST(PanicGuard, EachThrownKindIsReportedOnceAtTheGuardAndHandedBack) {
  for (const auto& thrown : thrown_kinds()) {
    SCOPED_TRACE(thrown.kind);
    PanicCapture capture;
    std::source_location where;
    std::exception_ptr fault;
    // On a thread of its own, as the sites run it: the hook runs on the faulting thread.
    std::thread([&] {
      where = std::source_location::current();
      fault = guard(thrown.raise);
    }).join();
    const auto reports = capture.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, thrown.message);
    EXPECT_STREQ(reports[0].location.file_name(), where.file_name());
    EXPECT_EQ(reports[0].location.line(), where.line() + 1);
    ASSERT_TRUE(fault);
    EXPECT_EQ(message_of(fault), thrown.message);
  }
}

TEST(PanicGuard, TheHookBeforeTheCaptureComesBackAfterIt) {
  PanicCapture outer;
  { PanicCapture inner; }
  (void)guard([] { throw 1; });
  EXPECT_EQ(outer.reports().size(), 1u);
}

}  // namespace
}  // namespace orrvik_core::panic
