// Task notifications told from the owner's own messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/task_notification.hpp"

// Named: the unity build joins this file to the others of the layer.
namespace task_notification_test {

namespace tn = app::task_notification;
using TnJson = nlohmann::json;

// When an origin field is present it settles the answer, even if it is null. Without one, the
// message text counts only for a transcript whose version is absent or at most 2.1.156; a live
// line is never judged by its text.
TEST(TaskNotification, TheOriginDecidesElseTheTextOfAnOldTranscript) {
    struct Case {
        std::string line;
        tn::Source source;
        bool is;
    };
    // The two leading spaces show that white space before the tag is tolerated. The closing brace
    // of the outer object is added by each case.
    const std::string text = R"("message":{"content":"  <task-notification><task-id>t1</task-id></task-notification>"})";
    // The tag must open the text and match in case. A tag in the second block of an array does not
    // count, nor does an assistant line with the right origin.
    const std::vector<Case> cases{
        {R"({"type":"user","origin":{"kind":"task-notification"},"message":{"content":"hello"}})", tn::Source::Live, true},
        {R"({"type":"user","origin":{"kind":"other"},)" + text + "}", tn::Source::Transcript, false},
        {R"({"type":"user","origin":null,)" + text + "}", tn::Source::Transcript, false},
        {R"({"type":"user","version":"2.1.156",)" + text + "}", tn::Source::Transcript, true},
        {R"({"type":"user","version":"2.1.157",)" + text + "}", tn::Source::Transcript, false},
        {R"({"type":"user",)" + text + "}", tn::Source::Transcript, true},
        {R"({"type":"user",)" + text + "}", tn::Source::Live, false},
        {R"({"type":"user","message":{"content":"x <task-notification>"}})", tn::Source::Transcript, false},
        {R"({"type":"user","message":{"content":"<Task-notification>"}})", tn::Source::Transcript, false},
        {R"({"type":"user","message":{"content":[{"type":"text","text":1},{"type":"text","text":"<task-notification>"}]}})",
         tn::Source::Transcript, false},
        {R"({"type":"assistant","origin":{"kind":"task-notification"}})", tn::Source::Live, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tn::is_task_notification(TnJson::parse(c.line), c.source, "test"), c.is) << c.line;
}

TEST(TaskNotification, FieldsAreReadBetweenTheirTags) {
    // Spaces around a value are trimmed. The closing status tag stands before the opening one, so
    // no value lies between them and the field stays empty.
    const auto n = tn::parse_fields("<task-id> a1 </task-id><summary>fini</summary></status><status>");
    EXPECT_EQ(n.task_id, "a1");
    EXPECT_EQ(n.summary, "fini");
    EXPECT_EQ(n.status, "");
}

} // namespace task_notification_test
