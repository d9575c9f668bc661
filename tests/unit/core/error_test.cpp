/*
 * Checks how an error with nested causes is printed and how its status is found. An Error holds a
 * message and optionally a cause, and both report and status follow that chain inwards.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace qor {
namespace {

TEST(ErrorReport, MessageOnly) {
    EXPECT_EQ(Error("boom").report(), "boom");
}

TEST(ErrorReport, OneCauseIsIndentedByFourSpaces) {
    const Error e("outer", Error("line one\nline two"));
    EXPECT_EQ(e.report(), "outer\n\nCaused by:\n    line one\n    line two");
}

// The number is right-aligned to five columns and followed by `: `, so continuation lines are
// indented by seven.
TEST(ErrorReport, SeveralCausesAreNumberedInFiveColumns) {
    const Error e("top", Error("middle\nmore", Error("bottom")));
    EXPECT_EQ(e.report(), "top\n\nCaused by:\n    0: middle\n       more\n    1: bottom");
}

TEST(ErrorStatus, OutermostStatusCountsAndKeepsCause) {
    const Error inner = Error::with_status(UpdateStatus::FailPreInstall, Error("script failed"));
    const Error outer = Error::with_status(UpdateStatus::FailInstall, inner);
    EXPECT_EQ(outer.status(), UpdateStatus::FailInstall);
    EXPECT_EQ(inner.status(), UpdateStatus::FailPreInstall);
    EXPECT_EQ(inner.message(), "FailPreInstall");
    EXPECT_EQ(Error("plain").status(), std::nullopt);
    // An error without a status of its own takes it from its cause.
    const Error wrapped("context", inner);
    EXPECT_EQ(wrapped.status(), UpdateStatus::FailPreInstall);
}

}  // namespace
}  // namespace qor
