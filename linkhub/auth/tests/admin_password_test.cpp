#include "auth/admin_password.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "sys_seam.h"

namespace {

// Each test has the record in a folder of its own.
class AdminPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/admin-password-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/admin_password";
        sys::set_path(sys::Path::admin_password, path_.c_str());
    }
    void TearDown() override {
        auth::clear_admin_password();
        unlink((path_ + ".new").c_str());
        sys::set_path(sys::Path::admin_password, nullptr);
        rmdir(dir_.c_str());
    }
    std::string read() const {
        std::ifstream f(path_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void write(const std::string& text) const { std::ofstream(path_) << text; }

    std::string dir_, path_;
};

const std::regex kRecord("pbkdf2-sha256\\$30000\\$[0-9a-f]{32}\\$[0-9a-f]{64}\n");

TEST_F(AdminPasswordTest, NoRecordMeansOpenAndNothingMatches) {
    EXPECT_FALSE(auth::admin_password_set());
    EXPECT_FALSE(auth::admin_password_matches(""));
    EXPECT_FALSE(auth::admin_password_matches("anything"));
}

TEST_F(AdminPasswordTest, StoredPrivateSaltedAndMatchesOnlyItself) {
    ASSERT_TRUE(auth::set_admin_password("right horse"));
    EXPECT_TRUE(auth::admin_password_set());
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string first = read();
    EXPECT_TRUE(std::regex_match(first, kRecord)) << first;
    EXPECT_EQ(first.find("right horse"), std::string::npos);

    struct Case {
        const char* password;
        bool match;
    } cases[] = {{"right horse", true}, {"right horse", true},  // the second one from the kept digest
                 {"right hors", false}, {"right horse ", false}, {"Right horse", false},
                 {"", false},           {"right horse", true}};
    for (const Case& c : cases) EXPECT_EQ(auth::admin_password_matches(c.password), c.match) << c.password;

    // The same password again gets a new salt.
    ASSERT_TRUE(auth::set_admin_password("right horse"));
    EXPECT_NE(read(), first);
    EXPECT_TRUE(auth::admin_password_matches("right horse"));
}

TEST_F(AdminPasswordTest, RecordIsPbkdf2HmacSha256OfTheSalt) {
    // Expected digest from Python's hashlib.pbkdf2_hmac("sha256", b"passwd",
    // b"salt" + bytes(12), 1).
    const unsigned char salt[16] = {'s', 'a', 'l', 't'};
    std::string rec = auth::admin_password_record("passwd", salt, 1);
    EXPECT_EQ(rec,
              "pbkdf2-sha256$1$73616c74000000000000000000000000$"
              "9ea442ea73604e6d898425c54c2f2e108bcdb60b8781f48ee3cd7293fb148f46\n");
    write(rec);
    EXPECT_TRUE(auth::admin_password_matches("passwd"));
    EXPECT_FALSE(auth::admin_password_matches("passwe"));
}

TEST_F(AdminPasswordTest, AChangeMadeOutsideIsSeen) {
    ASSERT_TRUE(auth::set_admin_password("first-pass"));
    EXPECT_TRUE(auth::admin_password_matches("first-pass"));
    const unsigned char salt[16] = {1, 2, 3};
    write(auth::admin_password_record("second-pass", salt, 1000));
    EXPECT_FALSE(auth::admin_password_matches("first-pass"));
    EXPECT_TRUE(auth::admin_password_matches("second-pass"));
    unlink(path_.c_str());
    EXPECT_FALSE(auth::admin_password_set());
}

TEST_F(AdminPasswordTest, ADamagedRecordStaysClosedUntilCleared) {
    const unsigned char salt[16] = {9};
    std::string good = auth::admin_password_record("pass-word", salt, 1000);
    const std::string damaged[] = {
        "",
        "garbage\n",
        good.substr(0, good.size() / 2),
        "pbkdf2-sha256$0$" + good.substr(good.find('$', 15) + 1),  // no iterations
        "sha1$1000$" + good.substr(good.find('$', 15) + 1),
        "pbkdf2-sha256$1000$" + std::string(32, 'g') + "$" + std::string(64, '0') + "\n",
    };
    for (const std::string& text : damaged) {
        write(text);
        EXPECT_TRUE(auth::admin_password_set()) << text;
        EXPECT_FALSE(auth::admin_password_matches("pass-word")) << text;
        EXPECT_FALSE(auth::admin_password_matches("")) << text;
    }
    EXPECT_TRUE(auth::clear_admin_password());
    EXPECT_FALSE(auth::admin_password_set());
    EXPECT_TRUE(auth::clear_admin_password());  // nothing to remove is fine
}

TEST_F(AdminPasswordTest, KilledWhileWritingLeavesTheOldOrTheNewRecord) {
    const char* passwords[] = {"password-a", "password-b"};
    const unsigned char salt[16] = {7};
    const std::string records[] = {auth::admin_password_record(passwords[0], salt, 1000),
                                   auth::admin_password_record(passwords[1], salt, 1000)};
    ASSERT_TRUE(auth::store_admin_password_record(records[0]));
    // A child replaces the record over and over (the write alone, so the
    // kill lands in it); it is killed at varying moments, and each time the
    // file must hold one whole record.
    for (int round = 0; round < 40; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) auth::store_admin_password_record(records[i % 2]);
        }
        usleep(static_cast<useconds_t>(1000 + 337 * round % 5000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string text = read();
        ASSERT_TRUE(text == records[0] || text == records[1]) << "round " << round << ": " << text;
        EXPECT_TRUE(auth::admin_password_matches(passwords[0]) || auth::admin_password_matches(passwords[1]));
    }
}

}  // namespace
