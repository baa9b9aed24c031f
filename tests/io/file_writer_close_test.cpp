// A recording file whose close reports an error (as a network file system does when written data could not be
// stored) is logged with its path and the system's text, whether closed directly or by the writer's destructor.
#include "io/encoders/file_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "core/log.h"
#include "support/failing_calls.h"
#include "temp_dir.h"

namespace tessel {
namespace {

std::vector<std::string> close_failures() {
    std::vector<std::string> out;
    for (const auto& entry : log::get_logs())
        if (entry.message.rfind("closing the file failed", 0) == 0) out.push_back(entry.message);
    return out;
}

TEST(FileWriterClose, FailingCloseIsLoggedWithPathAndReason) {
    log::set_console(false);
    test::TempDir dir;
    struct Case {
        const char* name;
        int error;  // 0: the close succeeds
        std::function<void(std::optional<FileWriter>&)> close;
    };
    const Case cases[] = {
        {"close reports EIO", EIO,
         [](std::optional<FileWriter>& w) {
             const IoResult closed = w->close();
             ASSERT_FALSE(closed) << "the failure reaches the caller";
             EXPECT_EQ(closed.error(), os_error_text(EIO));
         }},
        {"destructor's close reports ENOSPC", ENOSPC, [](std::optional<FileWriter>& w) { w.reset(); }},
        {"healthy close", 0, [](std::optional<FileWriter>& w) { EXPECT_TRUE(w->close()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::clear_logs();
        const std::string path = dir.file(std::string(c.name) + ".wav");
        std::optional<FileWriter> writer(std::in_place);
        ASSERT_TRUE(writer->create(path, false));
        ASSERT_TRUE(writer->write("RIFF", 4));
        ASSERT_TRUE(writer->flush());
        test::fail_next_close(c.error);
        c.close(writer);
        test::fail_next_close(0);
        if (writer) {
            EXPECT_FALSE(writer->is_open()) << "the descriptor is given up either way";
        }

        const auto lines = close_failures();
        if (c.error == 0) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("path=\"" + path + "\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(std::strerror(c.error)), std::string::npos) << lines[0];
        // A second close has nothing left to close and logs nothing more.
        if (writer) {
            EXPECT_TRUE(writer->close());
        }
        EXPECT_EQ(close_failures().size(), 1u);
    }
}

}  // namespace
}  // namespace tessel
