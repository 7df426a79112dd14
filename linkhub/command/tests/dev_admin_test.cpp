// ADMINPASSWORD: only the board's own "#SET,ADMINPASSWORD,CLEAR" with a
// good checksum clears the web API's administrator password.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "auth/admin_password.h"
#include "command_fixture.h"
#include "sys_seam.h"

namespace {

using cmdtest::feed;
using cmdtest::reply;

class AdminPasswordCommandTest : public cmdtest::CommandTest {
protected:
    void SetUp() override {
        cmdtest::CommandTest::SetUp();
        char tmpl[] = "/tmp/admin-command-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/admin_password";
        sys::set_path(sys::Path::admin_password, path_.c_str());
    }
    void TearDown() override {
        auth::clear_admin_password();
        sys::set_path(sys::Path::admin_password, nullptr);
        rmdir(dir_.c_str());
        cmdtest::CommandTest::TearDown();
    }
    bool record_there() const {
        struct stat st {};
        return stat(path_.c_str(), &st) == 0;
    }
    std::string dir_, path_;
};

TEST_F(AdminPasswordCommandTest, OnlyTheSetClearLineWithItsChecksumClears) {
    const unsigned char salt[16] = {1};
    ASSERT_TRUE(auth::store_admin_password_record(auth::admin_password_record("pass-word", salt, 1000)));
    const std::string keeps[] = {
        reply("GET,ADMINPASSWORD,CLEAR"),     // a report, not a change
        reply("SET,ADMINPASSWORD,CLEARALL"),  // another value
        reply("SET,ADMINPASSWORD,"),
        reply("SET,ADMINPASSWORD"),
        "#SET,ADMINPASSWORD,CLEAR*00\r\n",         // bad checksum
        "#SET,ADMINPASSWORD,CLEAR\r\n",            // none
        "$GPTXT,#SET,ADMINPASSWORD,CLEAR*4B\r\n",  // inside another line
    };
    for (const std::string& line : keeps) {
        feed(line);
        EXPECT_TRUE(record_there()) << line;
    }
    feed(reply("set,adminpassword,clear"));  // keywords are case-insensitive
    EXPECT_FALSE(record_there());
    EXPECT_FALSE(auth::admin_password_set());
    feed(reply("SET,ADMINPASSWORD,CLEAR"));  // nothing to clear: fine
    EXPECT_FALSE(record_there());
}

}  // namespace
