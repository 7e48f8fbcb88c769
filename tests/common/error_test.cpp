// A failure's kind across the daemon's HTTP answer: the status it is answered with reads back as
// the same kind on the client's side.
#include <gtest/gtest.h>

#include "common/error.hpp"

namespace {

using common::ErrorKind;

TEST(ErrorStatus, EveryKindSurvivesItsStatusButUnreadable) {
    const ErrorKind kinds[] = {ErrorKind::not_found, ErrorKind::invalid,  ErrorKind::conflict, ErrorKind::io,
                               ErrorKind::forbidden, ErrorKind::too_large, ErrorKind::too_many, ErrorKind::busy,
                               ErrorKind::upstream,  ErrorKind::no_space,  ErrorKind::gone};
    for (ErrorKind kind : kinds) EXPECT_EQ(common::kind_of_status(common::http_status(kind)), kind) << kind;
    // Both answer 500: the client cannot tell them apart.
    EXPECT_EQ(common::kind_of_status(common::http_status(ErrorKind::unreadable)), ErrorKind::io);
}

TEST(ErrorStatus, StatusesNoKindAnswersWith) {
    const std::pair<int, ErrorKind> table[] = {{400, ErrorKind::invalid},  {401, ErrorKind::forbidden},
                                               {405, ErrorKind::invalid},  {504, ErrorKind::upstream},
                                               {302, ErrorKind::upstream}, {0, ErrorKind::upstream}};
    for (const auto& [status, kind] : table) EXPECT_EQ(common::kind_of_status(status), kind) << status;
}

} // namespace
